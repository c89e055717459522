// Hardware resource lists: the requirements a bus reports for a device (IO_*) and the resources it was given (CM_*).
#pragma once

#include <cstddef>

#include "platform/types.h"

// PCIBus is 5; the values in between are not declared here.
enum INTERFACE_TYPE : LONG {
    InterfaceTypeUndefined = -1,
    Internal = 0,
    Isa = 1,
    PCIBus = 5,
};

// Descriptor types.
constexpr UCHAR CmResourceTypeNull = 0;
// The Type byte of a descriptor selects which member of its union u is meaningful. MemoryLarge and
// BusNumber have no union member of their own here.
constexpr UCHAR CmResourceTypePort = 1;
constexpr UCHAR CmResourceTypeInterrupt = 2;
constexpr UCHAR CmResourceTypeMemory = 3;
constexpr UCHAR CmResourceTypeDma = 4;
constexpr UCHAR CmResourceTypeDeviceSpecific = 5;
constexpr UCHAR CmResourceTypeBusNumber = 6;
constexpr UCHAR CmResourceTypeMemoryLarge = 7;

// Share dispositions.
constexpr UCHAR CmResourceShareUndetermined = 0;
// Values for the ShareDisposition byte of both the IO_ and CM_ descriptors.
constexpr UCHAR CmResourceShareDeviceExclusive = 1;
constexpr UCHAR CmResourceShareDriverExclusive = 2;
constexpr UCHAR CmResourceShareShared = 3;

// Interrupt descriptor flags.
constexpr USHORT CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE = 0x0;
// LEVEL_SENSITIVE is 0, so it can only be tested as the absence of LATCHED. MESSAGE marks a
// message-signalled interrupt, read through u.MessageInterrupt in a CM descriptor.
constexpr USHORT CM_RESOURCE_INTERRUPT_LATCHED = 0x1;
constexpr USHORT CM_RESOURCE_INTERRUPT_MESSAGE = 0x2;
constexpr USHORT CM_RESOURCE_INTERRUPT_POLICY_INCLUDED = 0x4;
// Memory descriptor flags.
constexpr USHORT CM_RESOURCE_MEMORY_READ_WRITE = 0x0;
// READ_WRITE is 0, the default; PREFETCHABLE is the only bit set here.
constexpr USHORT CM_RESOURCE_MEMORY_PREFETCHABLE = 0x4;

// Requirement options.
constexpr UCHAR IO_RESOURCE_PREFERRED = 0x1;
// Bits for IO_RESOURCE_DESCRIPTOR::Option. ALTERNATIVE marks a descriptor as a substitute for the
// preferred one before it.
constexpr UCHAR IO_RESOURCE_DEFAULT = 0x2;
constexpr UCHAR IO_RESOURCE_ALTERNATIVE = 0x8;

// Interrupt affinity and priority policies.
constexpr USHORT IrqPolicyMachineDefault = 0;
constexpr USHORT IrqPolicyAllCloseProcessors = 1;
constexpr USHORT IrqPolicyOneCloseProcessor = 2;
constexpr USHORT IrqPolicyAllProcessorsInMachine = 3;
// SpecifiedProcessors is the policy under which u.Interrupt.TargetedProcessors names the
// processors.
constexpr USHORT IrqPolicySpecifiedProcessors = 4;
constexpr USHORT IrqPolicySpreadMessagesAcrossAllProcessors = 5;
// Values for u.Interrupt.PriorityPolicy; unlike AffinityPolicy it is a full ULONG.
enum IRQ_PRIORITY : ULONG {
    IrqPriorityUndefined = 0,
    IrqPriorityLow = 1,
    IrqPriorityNormal = 2,
    IrqPriorityHigh = 3,
};

// One requirement of a device (32 bytes).
struct IO_RESOURCE_DESCRIPTOR {
    UCHAR Option;
    UCHAR Type;
    UCHAR ShareDisposition;
    UCHAR Spare1;
    USHORT Flags;
    USHORT Spare2;
    union {
        struct {
            ULONG Length;
            ULONG Alignment;
            // Port and Memory ask for Length bytes at the given Alignment, placed anywhere in the
            // window MinimumAddress..MaximumAddress.
            PHYSICAL_ADDRESS MinimumAddress;
            PHYSICAL_ADDRESS MaximumAddress;
        } Port;
        struct {
            ULONG Length;
            ULONG Alignment;
            PHYSICAL_ADDRESS MinimumAddress;
            PHYSICAL_ADDRESS MaximumAddress;
        } Memory;
        struct {
            ULONG MinimumVector;
            ULONG MaximumVector;
            USHORT AffinityPolicy;
            USHORT Group;
            IRQ_PRIORITY PriorityPolicy;
            KAFFINITY TargetedProcessors;
        } Interrupt;
        struct {
            ULONG Data[3];
        } DevicePrivate;
    } u;
};
constexpr std::size_t kIoResourceDescriptorSize = 32;
// 8 bytes of head plus a 24-byte union; Port, Memory (4+4+8+8) and Interrupt (4+4+2+2+4+8) each
// fill it exactly.
static_assert(sizeof(IO_RESOURCE_DESCRIPTOR) == kIoResourceDescriptorSize);
static_assert(offsetof(IO_RESOURCE_DESCRIPTOR, u) == 8);
static_assert(offsetof(IO_RESOURCE_DESCRIPTOR, u.Interrupt.AffinityPolicy) == 16);
static_assert(offsetof(IO_RESOURCE_DESCRIPTOR, u.Interrupt.Group) == 18);
static_assert(offsetof(IO_RESOURCE_DESCRIPTOR, u.Interrupt.PriorityPolicy) == 20);
static_assert(offsetof(IO_RESOURCE_DESCRIPTOR, u.Interrupt.TargetedProcessors) == 24);

// One alternative set of requirements: a count and that many descriptors.
struct IO_RESOURCE_LIST {
    USHORT Version;
    USHORT Revision;
    ULONG Count;
    // Descriptors[1] stands for Count entries, so a list takes kIoResourceListHeaderSize + Count *
    // 32 bytes; with Count 3 that is 8 + 96 = 104.
    IO_RESOURCE_DESCRIPTOR Descriptors[1];
};
constexpr std::size_t kIoResourceListHeaderSize = 8;
static_assert(offsetof(IO_RESOURCE_LIST, Descriptors) == kIoResourceListHeaderSize);

// What a device asks of the bus: alternative lists follow each other, each sized by its own count.
struct IO_RESOURCE_REQUIREMENTS_LIST {
    ULONG ListSize;
    INTERFACE_TYPE InterfaceType;
    ULONG BusNumber;
    ULONG SlotNumber;
    ULONG Reserved[3];
    ULONG AlternativeLists;
    // Because each list is sized by its own Count, only List[0] can be indexed. For example, with
    // a first list of 2 descriptors (8 + 64 = 72 bytes), the second list starts at offset 32 + 72
    // = 104, not at List[1].
    IO_RESOURCE_LIST List[1];
};
constexpr std::size_t kIoRequirementsHeaderSize = 32;
static_assert(offsetof(IO_RESOURCE_REQUIREMENTS_LIST, List) == kIoRequirementsHeaderSize);
static_assert(offsetof(IO_RESOURCE_REQUIREMENTS_LIST, AlternativeLists) == 28);

// The resources a device was given. These records are packed on 4 bytes, as they are stored in the registry.
#pragma pack(push, 4)
struct CM_PARTIAL_RESOURCE_DESCRIPTOR {
    UCHAR Type;
    UCHAR ShareDisposition;
    USHORT Flags;
    union {
        struct {
            // With 4-byte packing, Start sits at offset 4 even though it is 8 bytes long. The
            // union is 16 bytes (Interrupt: 2+2+4+8), so each descriptor is 20 bytes.
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Generic;
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Port;
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Memory;
        struct {
            USHORT Level;
            USHORT Group;
            ULONG Vector;
            KAFFINITY Affinity;
        } Interrupt;
        struct {
            union {
                // Raw and Translated overlay the same 16 bytes, so Raw.Group shares its place with
                // Translated.Level, and Raw.MessageCount with Translated.Group.
                struct {
                    USHORT Group;
                    USHORT MessageCount;
                    ULONG Vector;
                    KAFFINITY Affinity;
                } Raw;
                struct {
                    USHORT Level;
                    USHORT Group;
                    ULONG Vector;
                    KAFFINITY Affinity;
                } Translated;
            };
        } MessageInterrupt;
        struct {
            ULONG Data[3];
        } DevicePrivate;
    } u;
};

struct CM_PARTIAL_RESOURCE_LIST {
    USHORT Version;
    USHORT Revision;
    ULONG Count;
    // Packing gives a 20-byte stride, so Count n takes 8 + 20n bytes.
    CM_PARTIAL_RESOURCE_DESCRIPTOR PartialDescriptors[1];
};

struct CM_FULL_RESOURCE_DESCRIPTOR {
    INTERFACE_TYPE InterfaceType;
    ULONG BusNumber;
    // A full descriptor's size varies with its partial Count. In a CM_RESOURCE_LIST, the next one
    // begins right after the previous one's last partial descriptor, not at List[1].
    CM_PARTIAL_RESOURCE_LIST PartialResourceList;
};

struct CM_RESOURCE_LIST {
    ULONG Count;
    CM_FULL_RESOURCE_DESCRIPTOR List[1];
};
#pragma pack(pop)

constexpr std::size_t kCmPartialDescriptorSize = 20;
static_assert(sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR) == kCmPartialDescriptorSize);
static_assert(offsetof(CM_PARTIAL_RESOURCE_DESCRIPTOR, u.Memory.Start) == 4);
static_assert(offsetof(CM_PARTIAL_RESOURCE_DESCRIPTOR, u.Memory.Length) == 12);
static_assert(offsetof(CM_PARTIAL_RESOURCE_LIST, PartialDescriptors) == 8);
static_assert(offsetof(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList) == 8);
static_assert(offsetof(CM_RESOURCE_LIST, List) == 4);
// These are the bytes before the first partial descriptor of the first full descriptor. One full
// descriptor with 3 partial descriptors is 20 + 3 * 20 = 80 bytes.
constexpr std::size_t kCmResourceListHeaderSize = 4 + 8 + 8;  // Count, full descriptor head, partial list head
