// An image-like library holding one symbol of each kind of test code the image check refuses, beside a DriverEntry.
extern "C" int DriverEntry(void*, void*) { return 0; }
extern "C" void pavo_seam_drop_frame() {}
extern "C" void planted_gtest_flag() {}
namespace testing {
void planted_helper() {}
}  // namespace testing
namespace adapter_test {
void planted_fixture() {}
}  // namespace adapter_test
namespace test_support {
void planted_support() {}
}  // namespace test_support
namespace fake_core {
void planted_answer() {}
}  // namespace fake_core
namespace scripted_core {
void planted_script() {}
}  // namespace scripted_core
namespace usb_fixture {
void planted_device() {}
}  // namespace usb_fixture
struct Planted_Case_Test {
    void TestBody();
};
void Planted_Case_Test::TestBody() {}
