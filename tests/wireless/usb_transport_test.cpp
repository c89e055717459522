// The USB transport against the simulated adapter: posted reads, writes, synchronous transfers, close and removal.
#include "usb_fixture.h"

namespace {

using namespace usb_fixture;

TEST_F(UsbTransportTest, Smoke) {
    open_with_core();
    ASSERT_EQ(pavo_hid::start(ppavo), CORA_STATUS_SUCCESS);
    EXPECT_EQ(dev()->rx_cmd_urb_pending, 1);
    EXPECT_EQ(dev()->rx_data_urb_pending, 6);
}

}  // namespace
