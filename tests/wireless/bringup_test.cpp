// Core bring-up: registration, firmware source, download and its faults, start-up, shutdown, version string.
#include <functional>
#include <string>

#include "core/cora_internal.h"
#include "devices/wlan_usb/fw_image.h"
#include "platform/ndis_file.h"
#include "usb_fixture.h"

namespace bringup_test {

using namespace usb_fixture;
using wlan_usb::kCommandInEndpoint;
using wlan_usb::kCommandOutEndpoint;

// Fixture for the bring-up tests, built on the USB transport fixture. add_card follows the
// adapter-open order: plug a device, run an optional hook, open the transport, open the
// main-process timer, then bring the card up. The destructor releases any firmware file a test
// left mapped.
class BringupTest : public UsbTransportTest {
public:
    // Opens the transport and the main-process timer on a device and runs the bring-up, as the adapter open does.
    cora_status add_card(Personality personality, const std::function<void()>& before = nullptr) {
        plug(personality);
        // The hook runs after the device is plugged and before the transport opens, so faults it
        // arms on the device already apply to the first transfers.
        if (before) before();
        EXPECT_EQ(pavo_hid::open(ppavo), CORA_STATUS_SUCCESS);
        EXPECT_EQ(pavo_main_open(ppavo), CORA_STATUS_SUCCESS);
        // The result is returned unchecked because callers expect different outcomes: a boot
        // loader ends in CORA_STATUS_FAILURE even after a good download.
        return pavo_add_card(ppavo);
    }
    // What the adapter close does with a mapped firmware file.
    void close_firmware_file() {
        // Returns early when nothing is mapped, so a test may call this itself and the destructor
        // may call it again without harm.
        if (ppavo == nullptr || ppavo->fw_file_handle == nullptr) return;
        // Unmaps before closing. Clearing both pointers afterwards is what makes the second call
        // return early.
        NdisUnmapFile(ppavo->fw_file_handle);
        NdisCloseFile(ppavo->fw_file_handle);
        ppavo->fw_file_handle = nullptr;
        ppavo->fw_file_image = nullptr;
    }
    ~BringupTest() override { close_firmware_file(); }
};

// The built-in image must match the generator byte for byte and have the length named by
// PAVO_FW_BUILTIN_IMAGE_LENGTH.
TEST_F(BringupTest, TheBuiltInImageIsTheGeneratedOneOfItsStatedLength) {
    EXPECT_EQ(wlan_fw_builtin_image_length, PAVO_FW_BUILTIN_IMAGE_LENGTH);
    const auto generated = wlan_usb::make_firmware_image();
    ASSERT_EQ(generated.size(), wlan_fw_builtin_image_length);
    EXPECT_TRUE(std::equal(generated.begin(), generated.end(), wlan_fw_builtin_image));
}

TEST_F(BringupTest, ABootLoaderTakesTheWholeImageAndComesBackRunningTheFirmware) {
    // A finished download still returns CORA_STATUS_FAILURE. fw_dnld_done on the next line tells
    // this case apart from a real failure.
    EXPECT_EQ(add_card(Personality::boot_loader), CORA_STATUS_FAILURE);  // the boot-loader outcome
    EXPECT_EQ(ppavo->fw_dnld_done, 1);
    EXPECT_EQ(ppavo->fw_image.image, wlan_fw_builtin_image);
    EXPECT_EQ(ppavo->fw_image.image_len, PAVO_FW_BUILTIN_IMAGE_LENGTH);
    // The whole built-in image goes over in 746 accepted blocks, with no repeats, no refusals and
    // no device reports.
    EXPECT_EQ(device->boot_loader().blocks_accepted(), 746u);
    EXPECT_EQ(device->boot_loader().repeats(), 0u);
    EXPECT_TRUE(device->boot_loader().refusals().empty());
    EXPECT_TRUE(device->reports().empty());
    // The boot loader leaves the bus and the firmware's identity arrives.
    machine.run_until_idle();
    // Running the machine until idle lets the boot loader drop off the bus. Two enumerations
    // follow: first the boot loader, then the firmware with its own product id.
    EXPECT_EQ(device->personality(), Personality::firmware);
    EXPECT_EQ(bus.enumerations(), 2u);
    EXPECT_EQ(device->identity().id_product, wlan_usb::kFirmwareIdentity.id_product);
}

// arrange arms faults on the device before the transport opens. downloaded gives the expected
// fw_dnld_done and the expected completeness of the boot loader.
struct DownloadCase {
    const char* name;
    std::function<void(wlan_usb::WlanUsbDevice&)> arrange;
    bool downloaded;
};

class BringupDownloadTest : public BringupTest, public ::testing::WithParamInterface<DownloadCase> {};

// Only a confirmed download ends in the boot-loader outcome; every failure is reported as one.
TEST_P(BringupDownloadTest, EndsAsTheBootLoadersAnswersAllow) {
    plug(Personality::boot_loader);
    // A small image from the file store keeps the runs short; it takes precedence over the built-in one.
    ndis.files().put("tvfwusb.bin", wlan_usb::make_firmware_image(5000));
    // The faults are armed after the file is stored and before the transport opens.
    GetParam().arrange(*device);
    ASSERT_EQ(pavo_hid::open(ppavo), CORA_STATUS_SUCCESS);
    const cora_status cstatus = pavo_add_card(ppavo);
    // No case may return success. A good download ends in the boot-loader outcome, and a failed
    // one ends in a failure status.
    EXPECT_NE(cstatus, CORA_STATUS_SUCCESS);
    EXPECT_EQ(ppavo->fw_dnld_done, GetParam().downloaded ? 1 : 0);
    // 5000 in every case shows the file image was chosen over the built-in one, even when the
    // download then failed.
    EXPECT_EQ(ppavo->fw_image.image_len, 5000u);
    EXPECT_EQ(device->boot_loader().complete(), GetParam().downloaded);
    // Whatever happened, no block went out of turn.
    for (const auto& refusal : device->boot_loader().refusals()) EXPECT_FALSE(refusal.framing) << refusal.what;
}

// The expected outcomes show a limit of three tries per block. Block 3 rejected twice still
// downloads, but rejected three times it does not. The same holds for a garbled answer once versus
// on every try. Each instance is named after its case.
INSTANTIATE_TEST_SUITE_P(
    Download, BringupDownloadTest,
    ::testing::Values(
        DownloadCase{"clean", [](auto&) {}, true},
        DownloadCase{"rejected_twice_then_taken", [](auto& d) { d.faults().reject_block(3, 2); }, true},
        DownloadCase{"answer_lost_once", [](auto& d) { d.faults().silence_block(4); }, true},
        DownloadCase{"answer_garbled_once", [](auto& d) { d.faults().corrupt_ack(2, 1); }, true},
        DownloadCase{"rejected_three_times", [](auto& d) { d.faults().reject_block(3, 3); }, false},
        DownloadCase{"answer_garbled_every_try", [](auto& d) { d.faults().corrupt_ack(5, 3); }, false},
        DownloadCase{"answer_truncated", [](auto& d) {
                         d.faults().corrupt_ack(1, 3, wlan_usb::AckCorruption::truncated);
                     }, false},
        DownloadCase{"block_write_fails", [](auto& d) {
                         d.faults().fail_transfer(kCommandOutEndpoint, 3, USBD_STATUS_XACT_ERROR, STATUS_UNSUCCESSFUL, 3);
                     }, false},
        DownloadCase{"answer_read_fails", [](auto& d) {
                         d.faults().fail_transfer(kCommandInEndpoint, 2, USBD_STATUS_XACT_ERROR, STATUS_UNSUCCESSFUL, 3);
                     }, false},
        DownloadCase{"device_removed", [](auto& d) { d.faults().remove_on_block(4); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BringupTest, EveryBlockCarriesItsSequenceNumberAndARetryRepeatsIt) {
    plug(Personality::boot_loader);
    ndis.files().put("tvfwusb.bin", wlan_usb::make_firmware_image(5000));
    // Block 2 is rejected once, so it is sent twice.
    device->faults().reject_block(2, 1);
    ASSERT_EQ(pavo_hid::open(ppavo), CORA_STATUS_SUCCESS);
    pavo_add_card(ppavo);
    std::vector<std::uint32_t> sequences;
    for (const auto& record : bus.transfers_on(kCommandOutEndpoint)) {
        // Transfers shorter than 20 bytes are skipped, since they cannot hold the 4-byte sequence
        // field at offset 16.
        if (record.data.size() < 20) continue;
        std::uint32_t sequence = 0;
        // The field is copied in host byte order into a zeroed word.
        std::memcpy(&sequence, record.data.data() + 16, 4);
        sequences.push_back(sequence);
    }
    // With a 5000-byte image this is nine blocks numbered 0 to 8. The rejected block 2 appears
    // twice with the same number, and no number is skipped after it.
    EXPECT_EQ(sequences, (std::vector<std::uint32_t>{0, 1, 2, 2, 3, 4, 5, 6, 7, 8}));
}

// arrange prepares the file store or the machine faults. file_used says whether the 1234-byte file
// should be returned instead of the built-in image.
struct FileCase {
    const char* name;
    std::function<void(BringupTest&)> arrange;
    bool file_used;
};

class BringupFirmwareSourceTest : public BringupTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(BringupFirmwareSourceTest, TakesTheFileWhenItCanBeMappedElseTheBuiltInImage) {
    plug(Personality::boot_loader);
    GetParam().arrange(*this);
    cora_fw_image image{};
    // The image is requested directly, without bringing the card up.
    EXPECT_EQ(pavo_get_fw_image(ppavo, &image), CORA_STATUS_SUCCESS);
    // Both reserved fields come back zero whichever source is used.
    EXPECT_EQ(image.reserved0, 0u);
    EXPECT_EQ(image.reserved1, 0u);
    if (GetParam().file_used) {
        EXPECT_EQ(image.image_len, 1234u);
        EXPECT_NE(ppavo->fw_file_handle, nullptr);
        // The file case hands out the mapped file memory itself and keeps the handle open for the
        // adapter to close later.
        EXPECT_EQ(image.image, ppavo->fw_file_image);
    } else {
        EXPECT_EQ(image.image, wlan_fw_builtin_image);
        EXPECT_EQ(image.image_len, PAVO_FW_BUILTIN_IMAGE_LENGTH);
        // No file stays open behind the built-in image: the ledger at the end holds none.
        EXPECT_EQ(ppavo->fw_file_handle, nullptr);
    }
}

// An empty file, a failing open and a failing map all fall back to the built-in image, just like a
// missing file.
INSTANTIATE_TEST_SUITE_P(
    Source, BringupFirmwareSourceTest,
    ::testing::Values(
        FileCase{"file", [](BringupTest& t) { t.ndis.files().put("tvfwusb.bin", std::vector<UCHAR>(1234, 7)); }, true},
        FileCase{"no_file", [](BringupTest&) {}, false},
        FileCase{"empty_file", [](BringupTest& t) { t.ndis.files().put("tvfwusb.bin", {}); }, false},
        FileCase{"open_fails", [](BringupTest& t) {
                     t.ndis.files().put("tvfwusb.bin", std::vector<UCHAR>(1234, 7));
                     t.machine.faults().fail_call("NdisOpenFile");
                 }, false},
        FileCase{"map_fails", [](BringupTest& t) {
                     t.ndis.files().put("tvfwusb.bin", std::vector<UCHAR>(1234, 7));
                     t.machine.faults().fail_call("NdisMapFile");
                 }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Two registry inputs (mfg_mode, beam_forming) and the three core settings expected after
// registration.
struct RegistrationCase {
    const char* name;
    ULONG mfg_mode;
    ULONG beam_forming;
    ULONG init_cmd_mode;
    ULONG auto_deep_sleep_mode;
    ULONG tx_bf_cap_setting;
};

class BringupRegistrationTest : public BringupTest, public ::testing::WithParamInterface<RegistrationCase> {};

TEST_P(BringupRegistrationTest, CarriesTheSettingsAndTheFiveInterfacesOfTheDriverMode) {
    const RegistrationCase& c = GetParam();
    plug();
    // The registry values must be set before pavo_init_sw so that registration can read them.
    ppavo->reg.mfg_mode = c.mfg_mode;
    ppavo->reg.beam_forming = c.beam_forming;
    ASSERT_EQ(pavo_init_sw(ppavo), CORA_STATUS_SUCCESS);
    ASSERT_EQ(pavo_register_cora(ppavo), CORA_STATUS_SUCCESS);
    // For example, mfg_mode 1 gives init_cmd_mode 1 and auto_deep_sleep_mode 2, while beam_forming
    // 1 gives tx_bf_cap_setting 0xFFFFFFFF.
    EXPECT_EQ(core()->init_cmd_mode, c.init_cmd_mode);
    EXPECT_EQ(core()->auto_deep_sleep_mode, c.auto_deep_sleep_mode);
    EXPECT_EQ(core()->tx_bf_cap_setting, c.tx_bf_cap_setting);
    // ps_mode_setting is 2 whatever the inputs.
    EXPECT_EQ(core()->ps_mode_setting, 2u);
    ASSERT_EQ(core()->interface_count, 5u);
    // The five interfaces are expected in this order. bss_num counts up within each bss_type: the
    // three type-2 interfaces get 0, 1 and 2.
    const ULONG types[] = {0, 1, 2, 2, 2};
    const ULONG numbers[] = {0, 0, 0, 1, 2};
    for (ULONG i = 0; i < 5; ++i) {
        EXPECT_EQ(core()->priv[i]->bss_type, types[i]);
        EXPECT_EQ(core()->priv[i]->bss_num, numbers[i]);
    }
    // Registration alone leaves the adapter initializing, not ready.
    EXPECT_EQ(ppavo->hardware_status, PAVO_HW_STATUS_INITIALIZING);
}

INSTANTIATE_TEST_SUITE_P(Registration, BringupRegistrationTest,
                         ::testing::Values(RegistrationCase{"defaults", 0, 0, 0, 1, 0},
                                           RegistrationCase{"manufacturing", 1, 0, 1, 2, 0},
                                           RegistrationCase{"beam_forming", 0, 1, 0, 1, 0xFFFFFFFF}),
                         [](const auto& info) { return std::string(info.param.name); });

// A running adapter: reads posted, the firmware's start-up commands answered, the interfaces made, the firmware ready.
TEST_F(BringupTest, ARunningAdapterComesUpWithItsReadsPostedAndItsInterfaces) {
    EXPECT_EQ(add_card(Personality::firmware), CORA_STATUS_SUCCESS);
    EXPECT_EQ(ppavo->hardware_status, PAVO_HW_STATUS_READY);
    // A device already running firmware needs no download, so the flag stays 0.
    EXPECT_EQ(ppavo->fw_dnld_done, 0);
    EXPECT_EQ(ppavo->priv_count, 5u);
    for (ULONG i = 0; i < 5; ++i) ASSERT_NE(ppavo->priv[i], nullptr);
    // One command read and six data reads are left posted once start-up finishes.
    EXPECT_EQ(dev()->rx_cmd_urb_pending, 1);
    EXPECT_EQ(dev()->rx_data_urb_pending, 6);
    EXPECT_FALSE(device->firmware()->commands().empty());
    EXPECT_TRUE(device->firmware()->protocol_errors().empty());
    // The shutdown goes through the core and its completion.
    EXPECT_EQ(pavo_shutdown_cora(ppavo), CORA_STATUS_SUCCESS);
    EXPECT_EQ(ppavo->hardware_status, PAVO_HW_STATUS_SHUT_DOWN);
}

// Answers that never come: the start-up ends at the command's time-out, failed, and everything closes cleanly.
TEST_F(BringupTest, AStartUpWhoseAnswersNeverArriveFailsAtTheCommandTimeOut) {
    // This is simulated machine time, so the 10-second wait below does not take real time.
    const std::uint64_t start = machine.now_ns();
    // Holding the first transfer on the command-in endpoint means the first answer never arrives.
    EXPECT_EQ(add_card(Personality::firmware,
                       [this] { device->faults().hold_transfer(kCommandInEndpoint, 1); }),
              CORA_STATUS_FAILURE);
    // The failure must come no earlier than 10 seconds of machine time (10'000'000'000 ns) after
    // the start.
    EXPECT_GE(machine.now_ns() - start, 10'000'000'000u);
    EXPECT_NE(ppavo->hardware_status, PAVO_HW_STATUS_READY);
    // No interface survives a failed start-up.
    EXPECT_EQ(ppavo->priv_count, 0u);
}

TEST_F(BringupTest, ShutdownOfACoreThatNeverCameUpIsRefusedWithoutAskingIt) {
    plug();
    // A null adapter is refused before anything else is checked.
    EXPECT_EQ(pavo_shutdown_cora(nullptr), CORA_STATUS_INVAL);
    ASSERT_EQ(pavo_init_sw(ppavo), CORA_STATUS_SUCCESS);
    ASSERT_EQ(pavo_register_cora(ppavo), CORA_STATUS_SUCCESS);
    // Refused while the adapter is still initializing, even though the core itself reports
    // CORA_HW_READY.
    EXPECT_EQ(pavo_shutdown_cora(ppavo), CORA_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(ppavo->hardware_status, PAVO_HW_STATUS_INITIALIZING);
    EXPECT_EQ(core()->hw_status, CORA_HW_READY);
    // A ready core is shut down, and the completion moves the adapter on.
    ppavo->hardware_status = PAVO_HW_STATUS_READY;
    EXPECT_EQ(pavo_shutdown_cora(ppavo), CORA_STATUS_SUCCESS);
    EXPECT_EQ(ppavo->hardware_status, PAVO_HW_STATUS_SHUT_DOWN);
}

TEST_F(BringupTest, RemoveCardUnregistersTheCoreAndRemovesTheInterfaces) {
    plug();
    // Removal before any registration is refused with CORA_STATUS_INVAL.
    EXPECT_EQ(pavo_remove_card(ppavo), CORA_STATUS_INVAL);  // no driver mode chosen yet
    ASSERT_EQ(pavo_init_sw(ppavo), CORA_STATUS_SUCCESS);
    ASSERT_EQ(pavo_register_cora(ppavo), CORA_STATUS_SUCCESS);
    for (ULONG i = 0; i < 5; ++i) {
        pavo_priv* ppriv = nullptr;
        // All five interface slots, indices 0 to 4, are filled before the removal.
        ASSERT_EQ(pavo_add_interface(ppavo, i, 0, &ppriv), CORA_STATUS_SUCCESS);
    }
    EXPECT_EQ(pavo_remove_card(ppavo), CORA_STATUS_SUCCESS);
    EXPECT_EQ(ppavo->pcora, nullptr);
    for (ULONG i = 0; i < 5; ++i) EXPECT_EQ(ppavo->priv[i], nullptr);
    // After removal there is no core left, so unregistering is refused.
    EXPECT_EQ(pavo_unregister_cora(ppavo), CORA_STATUS_INVAL);
}

struct VersionCase {
    UCHAR a, b, c, d;
    const char* text;
};

// The fourth byte is zero-padded to three digits and appended to the third. For example, 2 and 7
// give 2007, and 11 and 123 give 11123. The last field is 93 in every case here.
TEST(BringupVersionTest, TheFourthByteReadsAsAThreeDigitTailOfTheThird) {
    for (const VersionCase& v : {VersionCase{14, 66, 2, 7, "14.66.2007.93"}, VersionCase{14, 66, 11, 123, "14.66.11123.93"},
                                 VersionCase{14, 66, 11, 45, "14.66.11045.93"}, VersionCase{14, 66, 5, 7, "14.66.5007.93"},
                                 VersionCase{255, 255, 255, 255, "255.255.255255.93"}}) {
        char text[256] = {};
        ASSERT_EQ(pavo_format_driver_version(v.a, v.b, v.c, v.d, text, sizeof(text)), CORA_STATUS_SUCCESS);
        EXPECT_STREQ(text, v.text);
    }
}

TEST_F(BringupTest, WithoutAnAnsweringFirmwareTheVersionStringIsNotWritten) {
    plug();
    // Refused before pavo_init_sw.
    EXPECT_EQ(pavo_update_driver_version(ppavo), CORA_STATUS_NOT_INITIALIZED);
    ASSERT_EQ(pavo_init_sw(ppavo), CORA_STATUS_SUCCESS);
    // The firmware information is asked of the core; before the firmware runs there is no answer to write.
    EXPECT_NE(pavo_update_driver_version(ppavo), CORA_STATUS_SUCCESS);
    // The keyword is never written, so it reads back as absent.
    EXPECT_EQ(host_adapter->keywords().get_string("TvraDriverVersion"), std::nullopt);
}


// The download path with one allocation or IRP failing each time: a failed bring-up or a good one, never a leak.
TEST(BringupFaults, EachAllocationOfTheDownloadFailingOnceEndsCleanly) {
    // Each fault kind is swept separately: the nth allocation, or the nth call to the named kernel
    // routine, fails.
    for (const char* what : {"allocation", "IoAllocateIrp", "IoBuildDeviceIoControlRequest"}) {
        bool reached_end = false;
        std::uint64_t failed_bring_ups = 0;
        // n rises until the nth fault point is no longer reached in a run, with a limit of 400.
        for (std::uint64_t n = 1; n <= 400 && !reached_end; ++n) {
            SCOPED_TRACE(std::string(what) + " " + std::to_string(n));
            // A local subclass with an empty TestBody lets each run build and tear down a fresh
            // fixture inside one test.
            struct Run : BringupTest {
                void TestBody() override {}
            } run;
            run.plug(Personality::boot_loader);
            run.ndis.files().put("tvfwusb.bin", wlan_usb::make_firmware_image(3000));
            if (std::string(what) == "allocation") {
                run.machine.faults().fail_nth_allocation(n);
            } else {
                run.machine.faults().fail_call(what, n);
            }
            cora_status cstatus = pavo_hid::open(run.ppavo);
            // The card is brought up only if the transport opened.
            if (cstatus == CORA_STATUS_SUCCESS) cstatus = pavo_add_card(run.ppavo);
            const bool downloaded = run.ppavo->fw_dnld_done != 0;
            if (!downloaded) ++failed_bring_ups;
            const std::uint64_t seen = std::string(what) == "allocation" ? run.machine.faults().allocations_seen()
                                                                        : run.machine.faults().calls_seen(what);
            // Seeing fewer than n points means the nth never fired, so every earlier point has
            // been tried.
            reached_end = seen < n;
            // A run either downloaded or reported failure. It never claims success without a
            // download.
            EXPECT_TRUE(downloaded || cstatus != CORA_STATUS_SUCCESS);
            run.close_firmware_file();
            run.release();
            run.machine.faults().clear();
            // After the file is closed, the fixture released and the faults cleared, the ledger
            // must hold nothing, which means no leak on any path.
            EXPECT_EQ(run.machine.ledger().count(), 0u);
        }
        EXPECT_TRUE(reached_end) << what;
        // At least one injected fault must actually have stopped the download.
        EXPECT_GE(failed_bring_ups, 1u) << what;
    }
}

}  // namespace bringup_test
