// Identifiers this implementation chooses, shared by the driver and the simulated controller: constants only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sarv_ids {

// PCI vendor identifier of every supported controller and of its boards.
constexpr std::uint16_t kVendorId = 0x1F3C;

// Family codes: chip_rev_id >> 12. Legacy families keep their plain codes 0-0xC; the ten newer families follow.
constexpr std::uint32_t kFamilyVelka = 0x10;
constexpr std::uint32_t kFamilyPirel = 0x11;
constexpr std::uint32_t kFamilyDunmo = 0x12;
constexpr std::uint32_t kFamilyCasko = 0x13;
constexpr std::uint32_t kFamilyLeffa = 0x14;
constexpr std::uint32_t kFamilyTrombi = 0x15;
constexpr std::uint32_t kFamilyHoska = 0x16;
constexpr std::uint32_t kFamilyVorsk = 0x17;
constexpr std::uint32_t kFamilyTovak = 0x18;
constexpr std::uint32_t kFamilyRuvik = 0x19;
constexpr std::uint32_t kFirstNewerFamily = kFamilyVelka;
constexpr std::uint32_t kLastNewerFamily = kFamilyRuvik;

constexpr std::uint32_t chip_rev(std::uint32_t family, std::uint32_t revision) { return (family << 12) | revision; }
constexpr bool is_newer_family(std::uint32_t family) {
    return family >= kFirstNewerFamily && family <= kLastNewerFamily;
}

// Newer chips cannot show their revision in the 16 bits of configuration dword 0x68: they show this value there
// (top nibble all ones) and the whole chip_rev_id in the product-identifier registers 0xbc, 0xf4 and 0xfc.
constexpr std::uint16_t kProductIdMarker = 0xF000;

// One supported PCI device identifier. msi_list names the identifier list (1-6) whose devices keep their
// message interrupts and get processor affinities; 0 for the devices on no list.
struct DeviceIdRow {
    std::uint16_t device_id;
    std::uint32_t family;
    std::uint8_t msi_list;
};

// Device identifiers: 0x4600 + 0x10 x family (legacy), 0x4700 + 0x10 x (family - Velka) + n (newer).
constexpr DeviceIdRow kDevices[] = {
    {0x4600, 0x0, 0}, {0x4610, 0x1, 0}, {0x4620, 0x2, 0}, {0x4630, 0x3, 0}, {0x4640, 0x4, 0},
    {0x4650, 0x5, 0}, {0x4660, 0x6, 0}, {0x4670, 0x7, 0}, {0x4680, 0x8, 0}, {0x4690, 0x9, 0},
    {0x46A0, 0xA, 0}, {0x46B0, 0xB, 0}, {0x46C0, 0xC, 0},
    {0x4700, kFamilyVelka, 1},  {0x4701, kFamilyVelka, 1},  {0x4702, kFamilyVelka, 1},  {0x4703, kFamilyVelka, 0},
    {0x4710, kFamilyPirel, 2},  {0x4711, kFamilyPirel, 0},
    {0x4720, kFamilyDunmo, 3},  {0x4721, kFamilyDunmo, 0},
    {0x4730, kFamilyCasko, 5},  {0x4731, kFamilyCasko, 5},
    {0x4740, kFamilyLeffa, 4},  {0x4741, kFamilyLeffa, 4},
    {0x4750, kFamilyTrombi, 5}, {0x4751, kFamilyTrombi, 5},
    {0x4760, kFamilyHoska, 6},  {0x4761, kFamilyHoska, 6},
    {0x4770, kFamilyVorsk, 4},  {0x4771, kFamilyVorsk, 4},
    {0x4780, kFamilyTovak, 6},  {0x4781, kFamilyTovak, 6},
    {0x4790, kFamilyRuvik, 4},  {0x4791, kFamilyRuvik, 6},  {0x4792, kFamilyRuvik, 6},
    // Board variants the chip layer singles out: fibre-only parts, 10/100-only parts, a 32-bit DMA part.
    {0x4622, 0x2, 0}, {0x4681, 0x8, 0}, {0x4691, 0x9, 0}, {0x46B1, 0xB, 0},
    {0x4611, 0x1, 0}, {0x4612, 0x1, 0}, {0x4632, 0x3, 0}, {0x4642, 0x4, 0}, {0x4662, 0x6, 0},
    {0x4682, 0x8, 0}, {0x4692, 0x9, 0}, {0x46A2, 0xA, 0}, {0x46B2, 0xB, 0}, {0x46C2, 0xC, 0},
    {0x4631, 0x3, 0},
};

// The vendor/device word of configuration offset 0 (device identifier in the high half).
constexpr std::uint32_t pci_id_word(std::uint16_t device_id) {
    return (static_cast<std::uint32_t>(device_id) << 16) | kVendorId;
}

// Boards singled out by the driver, by subsystem identifiers (subsystem vendor is kVendorId).
// A Velka board that keeps one send ring when more than one RSS queue is configured.
constexpr std::uint16_t kBoardSingleSendRingSubsystem = 0x8001;
// The board whose register 0x64 is cleared at initialise.
constexpr std::uint16_t kBoardClearReg64Device = 0x4630;
constexpr std::uint16_t kBoardClearReg64Subsystem = 0x8002;

// The device whose write-DMA mode register keeps bit 10 at halt on the board configurations 0x18000 and 0x10000.
constexpr std::uint16_t kDeviceKeepWriteDmaMode = 0x4690;

// The 16-bit signature of the driver's wake mailbox word in NIC memory 0xD30, checked by the boot code.
constexpr std::uint32_t kWakeMailboxSignature = 0x4B1D;

// ---- Chip layer: boot-code protocol words, product-identifier groups, PHY identifiers and board quirks. ----

// Boot-code protocol. The reset signature marks the configuration block at NIC memory 0xb54 and is posted at 0xb50
// before a reset; the boot code answers with its complement. The pause request of the stable register read is
// answered the same way. The MAC signature tags NIC memory 0xc14; the fibre mark tags 0xc1c (the management
// firmware's link report carries the same mark).
constexpr std::uint32_t kBootSignature = 0x4B1D0C0E;
constexpr std::uint32_t kStableReadPauseRequest = 0x6D2F8A41;
constexpr std::uint16_t kMacSignature = 0x2B3C;
constexpr std::uint16_t kFibreMark = 0x736B;

// Newer devices whose exact revision sits in product-identifier register 0xf4 or 0xfc (0xbc shows only their
// family there); every other newer device shows its revision in 0xbc.
constexpr std::uint16_t kProductIdF4Devices[] = {0x4740, 0x4741, 0x4770, 0x4771, 0x4790, 0x4791, 0x4792};
constexpr std::uint16_t kProductIdFCDevices[] = {0x4700, 0x4701, 0x4702, 0x4703, 0x4710, 0x4711, 0x4720, 0x4721};

template <typename T, std::size_t N>
constexpr bool listed(const T (&list)[N], T value) {
    for (const T& entry : list) {
        if (entry == value) return true;
    }
    return false;
}

// PHY identifiers in the driver's packed form: (MII 2 << 10) | ((MII 3 & 0xfc00) << 16) | (MII 3 & 0x3ff); the low
// nibble is the PHY revision and is masked off unless a list says "exact".
constexpr std::uint32_t phy_id_of(std::uint16_t mii2, std::uint16_t mii3) {
    return (std::uint32_t{mii2} << 10) | ((std::uint32_t{mii3} & 0xfc00) << 16) | (mii3 & 0x3ffu);
}
constexpr std::uint16_t phy_mii2_of(std::uint32_t phy_id) { return static_cast<std::uint16_t>(phy_id >> 10); }
constexpr std::uint16_t phy_mii3_of(std::uint32_t phy_id) {
    return static_cast<std::uint16_t>(((phy_id >> 16) & 0xfc00) | (phy_id & 0x3ff));
}
constexpr std::uint32_t kPhyRevisionMask = 0xFFFFFFF0;

// Gigabit copper PHYs.
constexpr std::uint32_t kPhyGigA = 0x2A00C010;  // needs the DSP trim sequence
constexpr std::uint32_t kPhyGigB = 0x2A00C020;
constexpr std::uint32_t kPhyGigC = 0x2A00C030;  // the fixed default of the boot configuration
constexpr std::uint32_t kPhyGigD = 0x2A00C040;
constexpr std::uint32_t kPhyGigE = 0x2A00C050;
constexpr std::uint32_t kPhyGigF = 0x2A00C060;
constexpr std::uint32_t kPhyGeneric = 0x2A00C0F0;  // stands for an unknown copper PHY
// PHYs that run as copper or 1000BASE-X and take pause advertisement in 1000BASE-X positions.
constexpr std::uint32_t kPhyDualA = 0x2A00C070;
constexpr std::uint32_t kPhyDualB = 0x2A00C080;
// The SerDes (1000BASE-X) port's identifier.
constexpr std::uint32_t kPhySerdes = 0x2A00E000;
// Hoska PHYs.
constexpr std::uint32_t kPhyHoskaGigA = 0x2A00D010;
constexpr std::uint32_t kPhyHoskaGigB0 = 0x2A00D020;  // exact: revision 0
constexpr std::uint32_t kPhyHoskaGigB1 = 0x2A00D021;  // exact: revision 1
constexpr std::uint32_t kPhyHoskaFeA = 0x2A00D030;
constexpr std::uint32_t kPhyHoskaGigC = 0x2A00D040;  // needs the extra reset and the 0x5a0 repair
constexpr std::uint32_t kPhyHoskaGigD1 = 0x2A00D050;
constexpr std::uint32_t kPhyHoskaGigD2 = 0x2A00D060;
constexpr std::uint32_t kPhyHoskaGigE = 0x2A00D070;  // through the MAC's PHY configuration registers
constexpr std::uint32_t kPhyHoskaFeB = 0x2A00D080;   // through the MAC's PHY configuration registers

constexpr std::uint32_t kPhyDefault = kPhyGigC;

// PHY identifiers (revision nibble masked off) that need no unknown-PHY warning.
constexpr std::uint32_t kSupportedPhyIds[] = {
    0x2A00C010, 0x2A00C020, 0x2A00C030, 0x2A00C040, 0x2A00C050, 0x2A00C060,
    kPhyGeneric, kPhyDualA, kPhyDualB, kPhyHoskaGigA, kPhyHoskaGigB0, kPhyHoskaFeA, kPhyHoskaGigC,
    kPhyHoskaGigD1, kPhyHoskaGigD2, kPhyHoskaGigE, kPhyHoskaFeB,
};
// Copper PHYs (masked): identifying one makes the port copper.
constexpr std::uint32_t kCopperPhyIds[] = {
    kPhyGigA, kPhyGigB, kPhyGigC, kPhyGigD, kPhyGigE, kPhyGigF, kPhyGeneric, kPhyHoskaGigA, kPhyHoskaGigB0,
    kPhyHoskaFeA, kPhyHoskaGigC, kPhyHoskaGigD1, kPhyHoskaGigD2, kPhyHoskaGigE, kPhyHoskaFeB,
};
// PHYs (masked) that leave the port type as the boot code or straps reported it.
constexpr std::uint32_t kPortTypeKeptPhyIds[] = {kPhyDualA, kPhyDualB};
// Hoska: supported PHYs (masked, and two exact identifiers), the 10/100 ones that disable gigabit, and the subset
// whose extended control bit 0 the probe clears.
constexpr std::uint32_t kHoskaPhyIdsMasked[] = {kPhyHoskaGigA, kPhyHoskaFeA, kPhyHoskaGigC, kPhyHoskaGigD1,
                                                kPhyHoskaGigD2};
constexpr std::uint32_t kHoskaPhyIdsExact[] = {kPhyHoskaGigB0, kPhyHoskaGigB1};
constexpr std::uint32_t kHoskaGigDisabledPhyIds[] = {kPhyHoskaFeA, kPhyHoskaFeB};
constexpr std::uint32_t kHoskaExtendedControlPhyIds[] = {kPhyHoskaGigA, kPhyHoskaGigB0};

// PHY kinds keyed by the PHY code.
constexpr std::uint32_t kPhyKindDspTrim[] = {kPhyGigA};
constexpr std::uint32_t kPhyKind1000xPause[] = {kPhyDualA, kPhyDualB};
constexpr std::uint32_t kPhyKindHoskaGigA[] = {kPhyHoskaGigA};
constexpr std::uint32_t kPhyKindHoskaGigBExact[] = {kPhyHoskaGigB0, kPhyHoskaGigB1};
constexpr std::uint32_t kPhyKindHoskaFeA[] = {kPhyHoskaFeA};
constexpr std::uint32_t kPhyKindHoskaGigC[] = {kPhyHoskaGigC};
constexpr std::uint32_t kPhyKindHoskaGigD[] = {kPhyHoskaGigD1, kPhyHoskaGigD2};
constexpr std::uint32_t kPhyKindHoskaGigE[] = {kPhyHoskaGigE};
constexpr std::uint32_t kPhyKindHoskaFeB[] = {kPhyHoskaFeB};
constexpr std::uint32_t kPhyKindsAutoneg[] = {
    kPhyGigA, kPhyGigB, kPhyGigC, kPhyGigD, kPhyGigE, kPhyGigF, kPhyGeneric, kPhyHoskaGigA, kPhyHoskaGigB0,
    kPhyHoskaFeA, kPhyHoskaGigC, kPhyHoskaGigD1, kPhyHoskaGigD2, kPhyHoskaGigE, kPhyHoskaFeB,
};

// Board quirk rows 1-12 (row 0 is filled from the keywords): subsystem vendor, subsystem id, PHY id (0: none),
// SerDes flag.
struct BoardQuirkRow {
    std::uint32_t subsystem_vendor;
    std::uint32_t subsystem_id;
    std::uint32_t phy_id;
    std::uint32_t serdes;
};
constexpr BoardQuirkRow kBoardQuirks[12] = {
    {kVendorId, 0x9001, kPhyGigB, 0},   {kVendorId, 0x9002, kPhySerdes, 1}, {kVendorId, 0x9003, kPhyGigD, 0},
    {kVendorId, 0x9004, 0, 1},          {kVendorId, 0x9005, kPhyGigE, 0},   {kVendorId, 0x9006, kPhySerdes, 1},
    {kVendorId, 0x9007, kPhyGigF, 0},   {kVendorId, 0x9008, kPhyGigA, 0},   {kVendorId, 0x9009, kPhyDualA, 1},
    {kVendorId, 0x900A, kPhyGigC, 0},   {kVendorId, 0x900B, kPhySerdes, 1}, {kVendorId, 0x900C, 0, 0},
};
// Boards whose port is fibre whatever the PHY says: (subsystem id << 16 | subsystem vendor) pairs and devices.
constexpr std::uint32_t kSerdesBoardPairs[] = {
    0x9101u << 16 | kVendorId, 0x9102u << 16 | kVendorId, 0x9103u << 16 | kVendorId,
    0x9104u << 16 | kVendorId, 0x9105u << 16 | kVendorId, 0x9106u << 16 | kVendorId,
    0x9107u << 16 | kVendorId, 0x9108u << 16 | kVendorId, 0x9109u << 16 | kVendorId,
};
constexpr std::uint16_t kSerdesDevices[] = {0x4622, 0x4681, 0x4691, 0x46B1};

// Boards and devices the adapter settings single out.
constexpr std::uint16_t kBootVlanExcludedVendor = 0x1F3D;   // no boot VLAN from NVRAM
constexpr std::uint16_t kLedModeVendor = 0x1F3E;            // families 0 and 7: LED mode 0x1000
constexpr std::uint32_t kWolSpeedPair = 0x9201u << 16 | kVendorId;       // wake speed 2 on the oldest revisions
constexpr std::uint32_t kWol1GbFallbackPair = 0x9202u << 16 | kVendorId;
constexpr std::uint32_t kGigDisabledPair = 0x9203u << 16 | kVendorId;     // when register 0x6808 bit 10 is clear
constexpr std::uint16_t kGigDisabledFamily1Device = 0x4611;
constexpr std::uint16_t kGigDisabledDevices[] = {0x4612, 0x4632, 0x4642, 0x4662, 0x4682,
                                                  0x4692, 0x46A2, 0x46B2, 0x46C2};
constexpr std::uint16_t kFamily3StrapQuirkDevice = 0x4631;  // 32-bit DMA, no long burst, no moderation
constexpr std::uint16_t kDmaControlExtraDevices[] = {0x4791, 0x4792};

// Link set-up: the device that skips the family 0xa/0xb DSP writes, the family-7 PHY whose loopback sets MAC mode
// bit 10, and the boot-code mailbox word written when a family-7 copper link comes up at 1000 Mb/s.
constexpr std::uint16_t kLinkDspSkipDevice = 0x46A2;
constexpr std::uint32_t kFamily7LoopbackPhyId = kPhyGigB;
constexpr std::uint32_t kCopperLinkMailboxWord = 0x4B1D0C1A;

// Power-down: the devices whose boards never switch the auxiliary power outputs, the two devices whose PCI clock
// is left alone, and the board (device, subsystem vendor, subsystem 0) that skips the clock step.
constexpr std::uint16_t kAuxPowerFixedDevices[] = {0x4612, 0x4642, 0x4682, 0x4692};
constexpr std::uint16_t kPciClockKeptDevices[] = {0x4662, 0x46C2};
constexpr std::uint16_t kPciClockSkipDevice = 0x46A2;
constexpr std::uint16_t kPciClockSkipSubsystem = 0;

}  // namespace sarv_ids
