// NDIS configuration over the adapter's keyword store, and file access over the host's file store.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "ndis_fixture.h"
#include "platform/ndis_config.h"
#include "platform/ndis_file.h"

namespace ndis_config_file_test {

using platform_test::NdisTest;

// NDIS_STRING lengths are in bytes and the buffer need not end in a terminator, so the text is
// read as Length / 2 UTF-16 code units from an explicit view.
std::string text_of(const NDIS_STRING& s) { return host::narrow(std::u16string_view(s.Buffer, s.Length / 2)); }

// Each test gets a fresh adapter from the host and one configuration handle opened on it in the
// constructor. The destructor closes that handle.
class ConfigTest : public NdisTest {
protected:
    ConfigTest() {
        // A header of revision 1 and size 12 is accepted. The adapter-handle test below shows that
        // shrinking Size to 8 is refused.
        NDIS_CONFIGURATION_OBJECT object{{NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, 1, 12}, adapter.handle(), 0};
        EXPECT_EQ(NdisOpenConfigurationEx(&object, &config), NDIS_STATUS_SUCCESS);
    }
    ~ConfigTest() override {
        // A failed open leaves config null. Closing a handle that is not open is reported as a
        // violation, so only a real handle is closed.
        if (config != nullptr) NdisCloseConfiguration(config);
    }

    NDIS_CONFIGURATION_PARAMETER* read(const char16_t* keyword, NDIS_PARAMETER_TYPE type, NDIS_STATUS& status) {
        // The name is counted in bytes with no terminator: u"Blob" gives Length and MaximumLength
        // of 8. The const_cast only fits the struct's field type.
        NDIS_STRING name{static_cast<USHORT>(std::char_traits<char16_t>::length(keyword) * 2),
                         static_cast<USHORT>(std::char_traits<char16_t>::length(keyword) * 2),
                         const_cast<WCHAR*>(keyword)};
        NDIS_CONFIGURATION_PARAMETER* parameter = nullptr;
        // When the keyword is absent, parameter stays null and status carries the failure, as the
        // Absent check shows.
        NdisReadConfiguration(&status, &parameter, config, &name, type);
        return parameter;
    }

    // Declared before config, so it is initialised before the constructor body runs and
    // adapter.handle() refers to a live adapter there.
    host::Adapter& adapter = ndis.add_adapter();
    NDIS_HANDLE config = nullptr;
};

TEST_F(ConfigTest, ReadsEachValueKindWithTheTypeItIsStoredAs) {
    adapter.keywords().set_int("*JumboPacket", 9014);
    adapter.keywords().set_string("ProductString", "Gigabit");
    adapter.keywords().set_multi_string("NetworkAddressMMA", {"00:11", "22:33"});
    adapter.keywords().set_binary("Blob", std::vector<UCHAR>{1, 2, 3});
    NDIS_STATUS status;

    // The keyword was stored as "*JumboPacket". Reading it in lower case here and in upper case
    // below shows lookup ignores case.
    auto* jumbo = read(u"*jumbopacket", NdisParameterInteger, status);
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(jumbo->ParameterType, NdisParameterInteger);
    EXPECT_EQ(jumbo->ParameterData.IntegerData, 9014u);
    // For an integer value, the integer type asked for is the one reported back.
    EXPECT_EQ(read(u"*JUMBOPACKET", NdisParameterHexInteger, status)->ParameterType, NdisParameterHexInteger);

    // A string asked for as an integer still comes back as a string.
    auto* product = read(u"ProductString", NdisParameterInteger, status);
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(product->ParameterType, NdisParameterString);
    EXPECT_EQ(text_of(product->ParameterData.StringData), "Gigabit");

    // A multi-string is stored as each string with its terminator plus one final terminator: 6 + 6
    // + 1 = 13 code units, so Length is 26 bytes.
    auto* multi = read(u"NetworkAddressMMA", NdisParameterMultiString, status);
    ASSERT_EQ(multi->ParameterType, NdisParameterMultiString);
    EXPECT_EQ(std::u16string(multi->ParameterData.StringData.Buffer, multi->ParameterData.StringData.Length / 2),
              std::u16string(u"00:11\0" u"22:33\0\0", 13));

    auto* blob = read(u"Blob", NdisParameterBinary, status);
    ASSERT_EQ(blob->ParameterType, NdisParameterBinary);
    // Three bytes stored give a binary length of 3.
    EXPECT_EQ(blob->ParameterData.BinaryData.Length, 3);

    // A missing keyword yields a null parameter and NDIS_STATUS_FAILURE.
    EXPECT_EQ(read(u"Absent", NdisParameterInteger, status), nullptr);
    EXPECT_EQ(status, NDIS_STATUS_FAILURE);
    expect_clean();
}

TEST_F(ConfigTest, WritesLandInTheStoreAndAreRecorded) {
    NDIS_STRING radio = NDIS_STRING_CONST("RadioEnabled");
    NDIS_CONFIGURATION_PARAMETER value{};
    value.ParameterType = NdisParameterInteger;
    value.ParameterData.IntegerData = 1;
    NDIS_STATUS status;
    NdisWriteConfiguration(&status, config, &radio, &value);
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);

    NDIS_STRING version = NDIS_STRING_CONST("TvraDriverVersion");
    NDIS_STRING text = NDIS_STRING_CONST("1.2.3");
    value.ParameterType = NdisParameterString;
    value.ParameterData.StringData = text;
    // This write's status is not checked here; the store check for TvraDriverVersion covers it.
    NdisWriteConfiguration(&status, config, &version, &value);

    // The fault plan makes NdisWriteConfiguration return NDIS_STATUS_RESOURCES. The failed write
    // leaves RadioEnabled at 1 even though value now holds a string, and it is not added to the
    // recorded writes.
    machine.faults().fail_call("NdisWriteConfiguration", 1, NDIS_STATUS_RESOURCES);
    NdisWriteConfiguration(&status, config, &radio, &value);
    EXPECT_EQ(status, NDIS_STATUS_RESOURCES);

    // The store side also ignores case: "radioenabled" finds the value written as "RadioEnabled".
    EXPECT_EQ(adapter.keywords().get_int("radioenabled"), 1u);
    EXPECT_EQ(adapter.keywords().get_string("TvraDriverVersion"), "1.2.3");
    ASSERT_EQ(adapter.keywords().writes().size(), 2u);
    // describe() renders a string value in double quotes.
    EXPECT_EQ(adapter.keywords().writes()[1].value.describe(), "\"1.2.3\"");
    expect_clean();
}

TEST_F(ConfigTest, NetworkAddressIsParsedFromItsDigitsAndMalformedTextIsRefused) {
    struct Case {
        const char* text;
        std::vector<UCHAR> bytes;  // empty: refused
    };
    // Twelve hex digits give six bytes. Dash-separated pairs and lower-case digits are also
    // accepted, so "5a" becomes 0x5a. Eleven digits, non-hex digits and empty text are all
    // refused.
    const Case cases[] = {
        {"021122334455", {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}},
        {"02-11-22-33-44-5a", {0x02, 0x11, 0x22, 0x33, 0x44, 0x5a}},
        {"02112233445", {}},
        {"0211223344zz", {}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Every case overwrites the same keyword, and the one open handle sees the newest text.
        adapter.keywords().set_string("NetworkAddress", c.text);
        NDIS_STATUS status;
        PVOID address = nullptr;
        ULONG length = 0;
        // On success, address points at length bytes holding the parsed address.
        NdisReadNetworkAddress(&status, &address, &length, config);
        if (c.bytes.empty()) {
            EXPECT_EQ(status, NDIS_STATUS_FAILURE);
            // For a refused text only the status is checked; address and length are not examined.
            continue;
        }
        ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(std::vector<UCHAR>(static_cast<UCHAR*>(address), static_cast<UCHAR*>(address) + length), c.bytes);
    }
}

TEST_F(NdisTest, ConfigurationOpensByObjectOrByAdapterHandleAndFailsOnRequest) {
    host::Adapter& adapter = ndis.add_adapter();
    NDIS_HANDLE config = nullptr;
    // Older callers hand the adapter handle itself.
    ASSERT_EQ(NdisOpenConfigurationEx(static_cast<NDIS_CONFIGURATION_OBJECT*>(adapter.handle()), &config),
              NDIS_STATUS_SUCCESS);
    NdisCloseConfiguration(config);
    NDIS_CONFIGURATION_OBJECT object{{NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, 1, 12}, adapter.handle(), 0};
    // Only the next open fails. On that failure the host writes null to config, as the following
    // check shows.
    machine.faults().fail_call("NdisOpenConfigurationEx", 1, NDIS_STATUS_RESOURCES);
    EXPECT_EQ(NdisOpenConfigurationEx(&object, &config), NDIS_STATUS_RESOURCES);
    EXPECT_EQ(config, nullptr);
    // With Size reduced to 8 the header no longer matches, so the call returns
    // NDIS_STATUS_INVALID_PARAMETER and records a violation naming the header.
    object.Header.Size = 8;
    EXPECT_EQ(NdisOpenConfigurationEx(&object, &config), NDIS_STATUS_INVALID_PARAMETER);
    expect_violation("NdisOpenConfigurationEx", "0xA9/1/12");
    // The failed opens left no open handle in config, so this close is reported.
    NdisCloseConfiguration(config);
    expect_violation("NdisCloseConfiguration", "not an open configuration handle");
}

TEST_F(NdisTest, StringHelpersAreBounded) {
    NDIS_STRING name;
    // The 15 ANSI characters become 30 bytes of UTF-16, and MaximumLength adds 2 bytes for a
    // terminator.
    NdisInitializeString(&name, reinterpret_cast<const UCHAR*>("NdisMQueueDpcEx"));
    ASSERT_NE(name.Buffer, nullptr);
    EXPECT_EQ(name.Length, 30);
    EXPECT_EQ(name.MaximumLength, 32);
    char narrow[8];
    ANSI_STRING ansi{0, sizeof(narrow), narrow};
    // An 8-byte target gets the first 8 characters with no terminator, Length becomes 8, and the
    // status still reports the overflow.
    EXPECT_EQ(NdisUnicodeStringToAnsiString(&ansi, &name), NDIS_STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(ansi.Length, 8);
    EXPECT_EQ(std::string(narrow, 8), "NdisMQue");
    // The string buffer is freed with the MaximumLength it was allocated with.
    NdisFreeMemory(name.Buffer, name.MaximumLength, 0);
    expect_clean();
}

class FileTest : public NdisTest {
protected:
    // The file name is built as a counted string, the same way the keyword name is built in
    // ConfigTest.
    void open(const char16_t* name, NDIS_STATUS& status, NDIS_HANDLE& handle, ULONG& length) {
        NDIS_STRING file_name{static_cast<USHORT>(std::char_traits<char16_t>::length(name) * 2),
                              static_cast<USHORT>(std::char_traits<char16_t>::length(name) * 2),
                              const_cast<WCHAR*>(name)};
        // All ones is passed as the highest acceptable address.
        NdisOpenFile(&status, &handle, &length, &file_name, NDIS_PHYSICAL_ADDRESS_CONST(~0u, -1));
    }
};

TEST_F(FileTest, OpensMapsAndClosesAFileTheTestProvides) {
    // The file was added in lower case and is opened in upper case below, so file names match
    // regardless of case.
    ndis.files().put("tvfwusb.bin", {0xAA, 0xBB, 0xCC});
    NDIS_STATUS status;
    NDIS_HANDLE file = nullptr;
    ULONG length = 0;
    open(u"TVFWUSB.BIN", status, file, length);
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(length, 3u);
    PVOID mapped = nullptr;
    NdisMapFile(&status, &mapped, file);
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(static_cast<UCHAR*>(mapped)[2], 0xCC);
    // Mapping an already-mapped file returns NDIS_STATUS_ALREADY_MAPPED and changes nothing.
    NdisMapFile(&status, &mapped, file);
    EXPECT_EQ(status, NDIS_STATUS_ALREADY_MAPPED);
    NdisUnmapFile(file);
    // A second unmap is a violation rather than a status.
    NdisUnmapFile(file);
    expect_violation("NdisUnmapFile", "is not mapped");
    NdisCloseFile(file);
    // After unmap and close, the file leaves nothing on the machine's ledger.
    EXPECT_EQ(machine.ledger().count(), 0u);
}

TEST_F(FileTest, OpenAndMapFailIndependentlyAndPathsAreNotFollowed) {
    ndis.files().put("fw.bin", {1});
    NDIS_STATUS status;
    NDIS_HANDLE file = nullptr;
    ULONG length = 0;
    // fw.bin exists, yet parent references, separators, absolute paths and a drive prefix all come
    // back as not found.
    for (const char16_t* name : {u"missing.bin", u"../fw.bin", u"dir\\fw.bin", u"/etc/passwd", u"C:fw.bin"}) {
        open(name, status, file, length);
        EXPECT_EQ(status, NDIS_STATUS_FILE_NOT_FOUND) << host::narrow(name);
    }
    // Only this one open fails. The next open of the same name succeeds, which shows the failure
    // comes from the fault plan and not from the store.
    machine.faults().fail_call("NdisOpenFile", 1, NDIS_STATUS_RESOURCES);
    open(u"fw.bin", status, file, length);
    EXPECT_EQ(status, NDIS_STATUS_RESOURCES);

    open(u"fw.bin", status, file, length);
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
    machine.faults().fail_call("NdisMapFile", 1, NDIS_STATUS_RESOURCES);
    PVOID mapped = nullptr;
    // A failed map leaves mapped null, and the file is still open, so it must still be closed.
    NdisMapFile(&status, &mapped, file);
    EXPECT_EQ(status, NDIS_STATUS_RESOURCES);
    EXPECT_EQ(mapped, nullptr);
    NdisCloseFile(file);
    expect_clean();
}

TEST_F(FileTest, ReadsFromTheFolderTheTestSets) {
    // The folder name includes the process id, so test processes running side by side do not share
    // a folder.
    const auto folder = std::filesystem::temp_directory_path() / ("ndis_files_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // The temporary stream is flushed and closed at the end of the statement, so the 3 bytes "abc"
    // (no terminator) are on disk before the open.
    std::ofstream(folder / "Image.BIN", std::ios::binary) << "abc";
    ndis.files().set_folder(folder);
    NDIS_STATUS status;
    NDIS_HANDLE file = nullptr;
    ULONG length = 0;
    // The file was saved as "Image.BIN", so the folder lookup also ignores case.
    open(u"image.bin", status, file, length);
    // The folder is removed before any assertion can return early, and the length was already
    // taken at open.
    std::filesystem::remove_all(folder);
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(length, 3u);
    NdisCloseFile(file);
}

}  // namespace ndis_config_file_test
