// Identifiers this implementation chooses, shared by the driver and the simulated controller: constants only.
#pragma once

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

// PHY identifiers (revision nibble masked off) that need no unknown-PHY warning.
constexpr std::uint32_t kSupportedPhyIds[] = {
    0x2A00C010, 0x2A00C020, 0x2A00C030, 0x2A00C040, 0x2A00C050, 0x2A00C060,
};

}  // namespace sarv_ids
