// Registry keywords: one table read into the adapter record, the defaults around it, and the settings derived
// from several keywords and the chip family.
#include "miniport/registry.h"

#include "chip/chip_access.h"
#include "chip/chip_probe.h"
#include "chip/regs_config.h"
#include "chip/regs_dma.h"
#include "chip/regs_host.h"
#include "chip/regs_mac.h"
#include "chip/regs_power.h"
#include "chip/ring_setup.h"
#include "chip/mac_address.h"
#include "common/driver_globals.h"
#include "common/tracked_memory.h"
#include "miniport/interrupts.h"
#include "miniport/offload.h"
#include "platform/ndis_config.h"
#include "platform/routines.h"

namespace {

// The DPC loop's rounds and time, the doorbell burst, the watchdog period (0: none) and the recovery's link ticks
// are bounded: 0 or a huge value would make the DPC loop unbounded, trip the storm guard at once, or never ring,
// tick or finish.
constexpr KeywordRow kKeywords[] = {
    {u"DpcLoopCnt", &RegistrySettings::kw_DpcLoopCnt, true, 1, 100},
    {u"DPCTimeLimitUSec", &RegistrySettings::kw_DPCTimeLimitUSec, true, 1, 10000},
    {u"GenTimeoutMs", &RegistrySettings::kw_GenTimeoutMs, true, 0, 10000},
    {u"RxPacketDescLowWaterMark", &RegistrySettings::kw_RxPacketDescLowWaterMark, false, 0, 0},
    {u"IsWin9x", &RegistrySettings::kw_IsWin9x, false, 0, 0},
    {u"NumOfMapRegisters", &RegistrySettings::kw_NumOfMapRegisters, false, 0, 0},
    {u"TxCoalesceBufferCnt", &RegistrySettings::kw_TxCoalesceBufferCnt, false, 0, 0},
    {u"TxLsoCoalesceBufferCnt", &RegistrySettings::kw_TxLsoCoalesceBufferCnt, false, 0, 0},
    {u"LogLevelWarn", &RegistrySettings::kw_LogLevelWarn, false, 0, 0},
    {u"LogLevelInfo", &RegistrySettings::kw_LogLevelInfo, false, 0, 0},
    {u"ClockControl", &RegistrySettings::kw_ClockControl, false, 0, 0},
    {u"VlanID", &RegistrySettings::kw_VlanID, true, 0, 4095},
    {u"*PriorityVLANTag", &RegistrySettings::kw_PriorityVLANTag, true, 0, 3},
    {u"Enable8021p", &RegistrySettings::kw_Enable8021p, false, 0, 0},
    {u"MpTuning", &RegistrySettings::kw_MpTuning, false, 0, 0},
    {u"NicSendBd", &RegistrySettings::kw_NicSendBd, false, 0, 0},
    {u"*TransmitBuffers", &RegistrySettings::kw_TransmitBuffers, false, 0, 0},
    {u"*ReceiveBuffers", &RegistrySettings::kw_ReceiveBuffers, false, 0, 0},
    {u"EdtRxStdDesCnt", &RegistrySettings::kw_EdtRxStdDesCnt, true, 200, 511},
    {u"RxCoalescingTicks", &RegistrySettings::kw_RxCoalescingTicks, false, 0, 0},
    {u"RxMaxCoalescedFrames", &RegistrySettings::kw_RxMaxCoalescedFrames, false, 0, 0},
    {u"TxMaxCoalescedFrames", &RegistrySettings::kw_TxMaxCoalescedFrames, false, 0, 0},
    {u"StatsCoalescingTicks", &RegistrySettings::kw_StatsCoalescingTicks, false, 0, 0},
    {u"RxCoalescingTicksDuringInt", &RegistrySettings::kw_RxCoalescingTicksDuringInt, false, 0, 0},
    {u"TxCoalescingTicksDuringInt", &RegistrySettings::kw_TxCoalescingTicksDuringInt, false, 0, 0},
    {u"RxMaxCoalescedFramesDuringInt", &RegistrySettings::kw_RxMaxCoalescedFramesDuringInt, false, 0, 0},
    {u"TxMaxCoalescedFramesDuringInt", &RegistrySettings::kw_TxMaxCoalescedFramesDuringInt, false, 0, 0},
    {u"RxAltCoalescingTicks", &RegistrySettings::kw_RxAltCoalescingTicks, false, 0, 0},
    {u"TxAltCoalescingTicks", &RegistrySettings::kw_TxAltCoalescingTicks, false, 0, 0},
    {u"RxAltMaxCoalescedFrames", &RegistrySettings::kw_RxAltMaxCoalescedFrames, false, 0, 0},
    {u"TxAltMaxCoalescedFrames", &RegistrySettings::kw_TxAltMaxCoalescedFrames, false, 0, 0},
    {u"RxAltCoalescingTicksDuringInt", &RegistrySettings::kw_RxAltCoalescingTicksDuringInt, false, 0, 0},
    {u"TxAltCoalescingTicksDuringInt", &RegistrySettings::kw_TxAltCoalescingTicksDuringInt, false, 0, 0},
    {u"RxAltMaxCoalescedFramesDuringInt", &RegistrySettings::kw_RxAltMaxCoalescedFramesDuringInt, false, 0, 0},
    {u"TxAltMaxCoalescedFramesDuringInt", &RegistrySettings::kw_TxAltMaxCoalescedFramesDuringInt, false, 0, 0},
    {u"Svid", &RegistrySettings::kw_Svid, false, 0, 0},
    {u"Ssid", &RegistrySettings::kw_Ssid, false, 0, 0},
    {u"Phyid", &RegistrySettings::kw_Phyid, false, 0, 0},
    {u"Serdes", &RegistrySettings::kw_Serdes, false, 0, 0},
    {u"RxClearTicksOnBd", &RegistrySettings::kw_RxClearTicksOnBd, false, 0, 0},
    {u"TxClearTicksOnBd", &RegistrySettings::kw_TxClearTicksOnBd, false, 0, 0},
    {u"TxCoalescingTicks", &RegistrySettings::kw_TxCoalescingTicks, false, 0, 0},
    {u"TxBufferSize", &RegistrySettings::kw_TxBufferSize, false, 0, 0},
    {u"RxJumboDescCnt", &RegistrySettings::kw_RxJumboDescCnt, false, 0, 0},
    {u"EnableNWI", &RegistrySettings::kw_EnableNWI, false, 0, 0},
    {u"TxMtu", &RegistrySettings::kw_TxMtu, false, 0, 0},
    {u"RxMtu", &RegistrySettings::kw_RxMtu, false, 0, 0},
    {u"*JumboPacket", &RegistrySettings::kw_JumboPacket, true, 1500, 9000},
    {u"DisableAutoNeg", &RegistrySettings::kw_DisableAutoNeg, false, 0, 0},
    {u"ResetPhyOnInit", &RegistrySettings::kw_ResetPhyOnInit, false, 0, 0},
    {u"*FlowControl", &RegistrySettings::kw_FlowControl, true, 0, 0x80000000},
    {u"RequestedMediaType", &RegistrySettings::kw_RequestedMediaType, false, 0, 0},
    {u"*SpeedDuplex", &RegistrySettings::kw_SpeedDuplex, true, 0, 6},
    {u"TaskOffloadCap", &RegistrySettings::kw_TaskOffloadCap, false, 0, 0},
    {u"VlanEnable", &RegistrySettings::kw_VlanEnable, false, 0, 0},
    {u"DropVlanPkt", &RegistrySettings::kw_DropVlanPkt, false, 0, 0},
    {u"DmaMbufLowMark", &RegistrySettings::kw_DmaMbufLowMark, false, 0, 0},
    {u"RxMacMbufLowMark", &RegistrySettings::kw_RxMacMbufLowMark, false, 0, 0},
    {u"MbufHighMark", &RegistrySettings::kw_MbufHighMark, false, 0, 0},
    {u"DelayPciGrant", &RegistrySettings::kw_DelayPciGrant, false, 0, 0},
    {u"UseTaggedStatus", &RegistrySettings::kw_UseTaggedStatus, false, 0, 0},
    {u"PhyIntMode", &RegistrySettings::kw_PhyIntMode, false, 0, 0},
    {u"LinkChngMode", &RegistrySettings::kw_LinkChngMode, false, 0, 0},
    {u"LinkDetectTicks", &RegistrySettings::kw_LinkDetectTicks, true, 1, 55},
    {u"LedMode", &RegistrySettings::kw_LedMode, false, 0, 0},
    {u"OneDmaAtOnce", &RegistrySettings::kw_OneDmaAtOnce, false, 0, 0},
    {u"UseEepromInfo", &RegistrySettings::kw_UseEepromInfo, false, 0, 0},
    {u"WolSpeed", &RegistrySettings::kw_WolSpeed, true, 0, 256},
    {u"Wol1GbFallback", &RegistrySettings::kw_Wol1GbFallback, false, 0, 0},
    {u"Gradeline", &RegistrySettings::kw_Gradeline, true, 0, 1},
    {u"*WakeOnPattern", &RegistrySettings::kw_WakeOnPattern, true, 0, 1},
    {u"*WakeOnMagicPacket", &RegistrySettings::kw_WakeOnMagicPacket, true, 0, 1},
    {u"*PMARPOffload", &RegistrySettings::kw_PMARPOffload, true, 0, 1},
    {u"*PMNSOffload", &RegistrySettings::kw_PMNSOffload, true, 0, 1},
    {u"*RssOrVmqPreference", &RegistrySettings::kw_RssOrVmqPreference, true, 0, 1},
    {u"*VMQVlanFiltering", &RegistrySettings::kw_VMQVlanFiltering, true, 0, 1},
    {u"*VMQLookaheadSplit", &RegistrySettings::kw_VMQLookaheadSplit, true, 0, 1},
    {u"*VMQ", &RegistrySettings::kw_VMQ, true, 0, 1},
    {u"OneShotMode", &RegistrySettings::kw_OneShotMode, true, 0, 1},
    {u"LargeSizeRxRing", &RegistrySettings::kw_LargeSizeRxRing, true, 0, 1},
    {u"*EEE", &RegistrySettings::kw_EEE, true, 0, 1},
    {u"EeeCtrlMode", &RegistrySettings::kw_EeeCtrlMode, true, 0, 2},
    {u"EeeIdleTime", &RegistrySettings::kw_EeeIdleTime, true, 0, 65535},
    {u"TSS", &RegistrySettings::kw_TSS, true, 0, 1},
    {u"Limit4kBd", &RegistrySettings::kw_Limit4kBd, true, 0, 1},
    {u"PollTbiLink", &RegistrySettings::kw_PollTbiLink, false, 0, 0},
    {u"TbiSetupInFw", &RegistrySettings::kw_TbiSetupInFw, false, 0, 0},
    {u"LargeSendMaxSize", &RegistrySettings::kw_LargeSendMaxSize, false, 0, 0},
    {u"LargeSendMinNumSeg", &RegistrySettings::kw_LargeSendMinNumSeg, false, 0, 0},
    {u"LargeSendOffload", &RegistrySettings::kw_LargeSendOffload, false, 0, 0},
    {u"LargeSendOffloadJumboCombo", &RegistrySettings::kw_LargeSendOffloadJumboCombo, false, 0, 0},
    {u"EnableLongBurstRead", &RegistrySettings::kw_EnableLongBurstRead, false, 0, 0},
    {u"EnableAsf", &RegistrySettings::kw_EnableAsf, false, 0, 0},
    {u"SplitMode", &RegistrySettings::kw_SplitMode, false, 0, 0},
    {u"SplitModeMaxReq", &RegistrySettings::kw_SplitModeMaxReq, false, 0, 0},
    {u"TbiWol", &RegistrySettings::kw_TbiWol, false, 0, 0},
    {u"MaxRxFrameLowMark", &RegistrySettings::kw_MaxRxFrameLowMark, false, 0, 0},
    {u"DisableMavetDmaWWorkaround", &RegistrySettings::kw_DisableMavetDmaWWorkaround, false, 0, 0},
    {u"UserTaskOffloadCapDisable", &RegistrySettings::kw_UserTaskOffloadCapDisable, false, 0, 0},
    {u"EnableOtherFeatures", &RegistrySettings::kw_EnableOtherFeatures, false, 0, 0},
    {u"PreserveVlanInfoInRxPacket", &RegistrySettings::kw_PreserveVlanInfoInRxPacket, false, 0, 0},
    {u"ForceClkRun", &RegistrySettings::kw_ForceClkRun, false, 0, 0},
    {u"WakeOnLink", &RegistrySettings::kw_WakeOnLink, false, 0, 0},
    {u"OldAutoPowerDown", &RegistrySettings::kw_OldAutoPowerDown, false, 0, 0},
    {u"NoLoopbackOption", &RegistrySettings::kw_NoLoopbackOption, false, 0, 0},
    {u"DisableGig", &RegistrySettings::kw_DisableGig, true, 0, 1},
    {u"KeepAliveInterval", &RegistrySettings::kw_KeepAliveInterval, false, 0, 0},
    {u"DisableSlowCoreClock", &RegistrySettings::kw_DisableSlowCoreClock, false, 0, 0},
    {u"*NumRssQueues", &RegistrySettings::kw_NumRssQueues, true, 1, 4},
    {u"ExclusiveSend", &RegistrySettings::kw_ExclusiveSend, false, 0, 0},
    {u"TxMinBurstSize", &RegistrySettings::kw_TxMinBurstSize, true, 0, 65535},
    {u"*InterruptModeration", &RegistrySettings::kw_InterruptModeration, true, 0, 1},
    {u"InterruptModerationMode", &RegistrySettings::kw_InterruptModerationMode, true, 0, 3},
    {u"*RSS", &RegistrySettings::kw_RSS, true, 0, 1},
    {u"*IPChecksumOffloadIPv4", &RegistrySettings::kw_IPChecksumOffloadIPv4, false, 0, 0},
    {u"*UDPChecksumOffloadIPv4", &RegistrySettings::kw_UDPChecksumOffloadIPv4, false, 0, 0},
    {u"*TCPChecksumOffloadIPv4", &RegistrySettings::kw_TCPChecksumOffloadIPv4, false, 0, 0},
    {u"*TCPChecksumOffloadIPv6", &RegistrySettings::kw_TCPChecksumOffloadIPv6, false, 0, 0},
    {u"*UDPChecksumOffloadIPv6", &RegistrySettings::kw_UDPChecksumOffloadIPv6, false, 0, 0},
    {u"*TCPUDPChecksumOffloadIPv4", &RegistrySettings::kw_TCPUDPChecksumOffloadIPv4, true, 0, 3},
    {u"*TCPUDPChecksumOffloadIPv6", &RegistrySettings::kw_TCPUDPChecksumOffloadIPv6, true, 0, 3},
    {u"*LsoV1IPv4", &RegistrySettings::kw_LsoV1IPv4, true, 0, 1},
    {u"*LsoV2IPv4", &RegistrySettings::kw_LsoV2IPv4, true, 0, 1},
    {u"*LsoV2IPv6", &RegistrySettings::kw_LsoV2IPv6, true, 0, 1},
    {u"*IPsecOffloadV2IPv4", &RegistrySettings::kw_IPsecOffloadV2IPv4, true, 0, 3},
    {u"*IPsecOffloadV2", &RegistrySettings::kw_IPsecOffloadV2, false, 0, 0},
    {u"AdminSettingsLevel", &RegistrySettings::kw_AdminSettingsLevel, false, 0, 0},
    {u"IPSecFlags", &RegistrySettings::kw_IPSecFlags, false, 0, 0},
    {u"Encry", &RegistrySettings::kw_Encry, false, 0, 0},
    {u"Auth", &RegistrySettings::kw_Auth, false, 0, 0},
    {u"EnableRecovery", &RegistrySettings::kw_EnableRecovery, false, 0, 0},
    {u"LowSBDThreshold", &RegistrySettings::kw_LowSBDThreshold, false, 0, 0},
    {u"CoalescedLsoBufferAlignment", &RegistrySettings::kw_CoalescedLsoBufferAlignment, false, 0, 0},
    {u"DoDmaLoopbackTest", &RegistrySettings::kw_DoDmaLoopbackTest, true, 0, 1},
    {u"DelayHC", &RegistrySettings::kw_DelayHC, true, 0, 1},
    {u"pcom", &RegistrySettings::kw_pcom, true, 0, 2},
    {u"L1ASPM_debounce", &RegistrySettings::kw_L1ASPM_debounce, false, 0, 0},
    {u"L1ASPM_debounce_ms", &RegistrySettings::kw_L1ASPM_debounce_ms, false, 0, 0},
    {u"CQ29902Errata", &RegistrySettings::kw_CQ29902Errata, false, 0, 0},
    {u"CQ39100", &RegistrySettings::kw_CQ39100, false, 0, 0},
    {u"CQ35234", &RegistrySettings::kw_CQ35234, false, 0, 0},
    {u"CQ39763", &RegistrySettings::kw_CQ39763, false, 0, 0},
    {u"CQ39763Threshold", &RegistrySettings::kw_CQ39763Threshold, false, 0, 0},
    {u"CQ47248", &RegistrySettings::kw_CQ47248, false, 0, 0},
    {u"CQ59279", &RegistrySettings::kw_CQ59279, false, 0, 0},
    {u"PollTbiLinkForLOM", &RegistrySettings::kw_PollTbiLinkForLOM, false, 0, 0},
    {u"EnableAirBag0", &RegistrySettings::kw_EnableAirBag0, false, 0, 0},
    {u"EnablePerfmon", &RegistrySettings::kw_EnablePerfmon, false, 0, 0},
    {u"GphyGreenMode", &RegistrySettings::kw_GphyGreenMode, false, 0, 0},
    {u"RegDmpBufSize", &RegistrySettings::kw_RegDmpBufSize, false, 0, 0},
    {u"EnableReversenWay", &RegistrySettings::kw_EnableReversenWay, true, 0, 1},
    {u"ReverseLinkNegotiation", &RegistrySettings::kw_ReverseLinkNegotiation, true, 0, 1},
    {u"flow_control_reporting_mode", &RegistrySettings::kw_flow_control_reporting_mode, false, 0, 0},
    {u"MaxTxQueueLen", &RegistrySettings::kw_MaxTxQueueLen, false, 0, 0},
    {u"ForceSupportForObsoletedDevice", &RegistrySettings::kw_ForceSupportForObsoletedDevice, false, 0, 0},
};

// The three words copied into the adapter's EEE timer words, only when *EEE reads 1; with EEE off
// the timer words keep whatever they held before.
constexpr ULONG kEeeTimerWords[3] = {0xCC, 0x7FF, 0x4FF6};
// Large-send disable bit: set in kw_UserTaskOffloadCapDisable for families without large send, and
// cleared from kw_TaskOffloadCap when combination 7 turns jumbo frames on from RxMtu.
constexpr ULONG kLsoOffDisable = 0x40;
// The wider disable mask used for the CASKO family when the large-send/jumbo combination is not 1;
// it includes kLsoOffDisable's bit.
constexpr ULONG kCaskoLsoOffDisable = 0x300040;
// Unless all three bits are set in kw_UserTaskOffloadCapDisable, offload_enabled_marker becomes 1.
// Example: a value of 0x40 alone gives 0x40 & 0x54 = 0x40, which differs from 0x54, so the marker
// is set.
constexpr ULONG kOffloadMarkerBits = 0x04 | 0x10 | 0x40;
// A map register count read below this floor is replaced by the default, so 0 or 19 both become
// 400.
constexpr ULONG kMapRegistersFloor = 20;
constexpr ULONG kMapRegistersDefault = 400;
// An RxMtu strictly above this turns jumbo on in the RxMtu-driven path: 1528 stays off, 1529 turns
// on.
constexpr ULONG kJumboThreshold = 1528;
// Bit ORed into wake_flags when WakeOnLink is still nonzero after the family check.
constexpr ULONG kWakeOnLinkFlag = 0x4;
// Bit 8 of WolSpeed is moved into wol_speed_bit8 and cleared from the keyword. Within the row's 0
// to 256 range only 256 carries it, which leaves a speed value of 0.
constexpr ULONG kWolSpeedMarker = 0x100;
// When this bit of boot_vlan is set and no VlanID keyword was given, the low 15 bits of boot_vlan
// become the VLAN ID.
constexpr ULONG kBootVlanEnable = 0x8000;
// Product text used when ProductString is absent; its sizeof includes the terminator, which the
// stored length counts.
constexpr char kProductText[] = "Sarvex Pallix (TM) Gigabit Ethernet Driver";

// The ten standardized checksum and large-send keywords.
constexpr ULONG RegistrySettings::*kStandardOffloads[] = {
    &RegistrySettings::kw_IPChecksumOffloadIPv4, &RegistrySettings::kw_UDPChecksumOffloadIPv4,
    &RegistrySettings::kw_TCPChecksumOffloadIPv4, &RegistrySettings::kw_TCPChecksumOffloadIPv6,
    &RegistrySettings::kw_UDPChecksumOffloadIPv6, &RegistrySettings::kw_TCPUDPChecksumOffloadIPv4,
    &RegistrySettings::kw_TCPUDPChecksumOffloadIPv6, &RegistrySettings::kw_LsoV1IPv4,
    &RegistrySettings::kw_LsoV2IPv4, &RegistrySettings::kw_LsoV2IPv6};

// Revision-1 configuration object bound to the adapter handle, with no flags, for
// NdisOpenConfigurationEx.
NDIS_CONFIGURATION_OBJECT configuration_object(AdapterContext* ctx) {
    NDIS_CONFIGURATION_OBJECT object{};
    object.Header = {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, NDIS_CONFIGURATION_OBJECT_REVISION_1,
                     NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1};
    object.NdisHandle = ctx->adapter_handle;
    object.Flags = 0;
    return object;
}

// Returns the parameter only when the read succeeded, so callers test a single pointer. The result
// points into the open configuration and is used before NdisCloseConfiguration.
NDIS_CONFIGURATION_PARAMETER* read_value(NDIS_HANDLE config, const WCHAR* keyword, NDIS_PARAMETER_TYPE type) {
    NDIS_STRING name{};
    NdisInitUnicodeString(&name, keyword);
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    NDIS_CONFIGURATION_PARAMETER* value = nullptr;
    NdisReadConfiguration(&status, &value, config, &name, type);
    return status == NDIS_STATUS_SUCCESS ? value : nullptr;
}

// A string value converted to ANSI inside buffer (cut to fit, always terminated); the length kept counts the
// terminator. False when the keyword is absent or not a string.
bool read_ansi(NDIS_HANDLE config, const WCHAR* keyword, NDIS_PARAMETER_TYPE type, char* buffer, ULONG size,
               ULONG* length) {
    // The requested type is passed to NDIS, but acceptance rests on the type that comes back: only
    // a string or multi-string is converted.
    NDIS_CONFIGURATION_PARAMETER* value = read_value(config, keyword, type);
    if (value == nullptr || (value->ParameterType != NdisParameterString &&
                             value->ParameterType != NdisParameterMultiString)) {
        return false;
    }
    ANSI_STRING ansi{};
    ansi.Buffer = buffer;
    // One byte is held back from the conversion so the terminator always fits. Example: size 8 and
    // the text "ABC" give used 3, buffer[3] = 0 and a length of 4.
    ansi.MaximumLength = static_cast<USHORT>(size - 1);
    NdisUnicodeStringToAnsiString(&ansi, &value->ParameterData.StringData);
    // Clamps the length so the terminator write stays inside the buffer even if the converted
    // length reaches the limit.
    const ULONG used = ansi.Length < size - 1 ? ansi.Length : size - 1;
    buffer[used] = '\0';
    *length = used + 1;
    return true;
}

// Applies *EEE after the table read: the timer words are loaded only when EEE is on. Idle time and
// control mode are clamped for values that did not pass through the table's ranges. Multi-function
// chips get REG_EEE_LINK written outright. Three families read-modify-write only the
// compact-enable bit, and the write is skipped when the bit already matches. Other families see no
// register access.
void eee_settings(AdapterContext* ctx) {
    const bool on = ctx->kw_EEE == 1;
    if (on) {
        for (ULONG i = 0; i < 3; ++i) ctx->eee_timer_words[i] = kEeeTimerWords[i];
    }
    if (ctx->kw_EeeIdleTime > 0xFFFF) ctx->kw_EeeIdleTime = 0;
    if (ctx->kw_EeeCtrlMode > 2) ctx->kw_EeeCtrlMode = 1;
    if (chip_is_multi_function(ctx)) {
        reg_write(ctx, REG_EEE_LINK, on ? EEE_LINK_MULTI_FUNCTION_ON : 0);
    } else if (family_in(ctx, FAMILY_LEFFA, FAMILY_VORSK, FAMILY_RUVIK)) {
        const ULONG old = reg_read(ctx, REG_EEE_LINK);
        const ULONG now = on ? (old | EEE_LINK_COMPACT_ENABLE) : (old & ~EEE_LINK_COMPACT_ENABLE);
        if (now != old) reg_write(ctx, REG_EEE_LINK, now);
    }
}

// Maps the large-send/jumbo combination to jumbo state. Values 0 to 6 index the MTU table, and
// only 2 and up turn jumbo on: 4 gives 6000 with jumbo on, while 1 gives 1500 with jumbo off.
// Value 7 takes RxMtu. Any larger value turns jumbo off and leaves jumbo_mtu as it was.
void jumbo_from_combination(AdapterContext* ctx, ULONG combination) {
    static constexpr ULONG kMtu[] = {1500, 1500, 3000, 4500, 6000, 7500, 9000};
    if (combination <= 6) {
        ctx->jumbo_on = combination >= 2 ? 1 : 0;
        ctx->jumbo_mtu = kMtu[combination];
    } else if (combination == 7) {
        // With 7, an RxMtu of 1514 or less keeps standard frames. A larger one becomes the jumbo
        // MTU, and the large-send disable bit is dropped from TaskOffloadCap.
        if (ctx->kw_RxMtu < 1515) {
            ctx->jumbo_on = 0;
            ctx->jumbo_mtu = 1500;
        } else {
            ctx->kw_TaskOffloadCap &= ~kLsoOffDisable;
            ctx->jumbo_on = 1;
            ctx->jumbo_mtu = ctx->kw_RxMtu;
        }
    } else {
        ctx->jumbo_on = 0;
    }
}

// Decodes a media keyword that carries a flag in bit 12 or 13 and a code of 3 to 12 in its low 12
// bits. 0x1xxx forces the code with auto-negotiation off, and 0x2xxx keeps it on. Example: 0x2008,
// which *SpeedDuplex 6 stores, becomes code 8 with DisableAutoNeg 0. An in-range value with a bad
// code, such as 0x1800, is left unchanged.
void requested_media_type(AdapterContext* ctx) {
    const ULONG value = ctx->kw_RequestedMediaType;
    if (value >= 0x1003 && value <= 0x200C) {
        const ULONG code = value & 0xFFF;
        if ((value & 0x1000) != 0 && code >= 3 && code <= 12) {
            ctx->kw_RequestedMediaType = code;
            ctx->kw_DisableAutoNeg = 1;
        } else if ((value & 0x2000) != 0 && code >= 3 && code <= 12) {
            ctx->kw_RequestedMediaType = code;
            ctx->kw_DisableAutoNeg = 0;
        }
    }
    // Codes 7 and 8 always end with auto-negotiation on, however they were reached.
    if (ctx->kw_RequestedMediaType == 7 || ctx->kw_RequestedMediaType == 8) ctx->kw_DisableAutoNeg = 0;
}

}  // namespace

// Hands out the keyword table and its row count, computed from the array itself so added rows are
// counted.
const KeywordRow* registry_keyword_rows(ULONG* count) {
    *count = static_cast<ULONG>(sizeof(kKeywords) / sizeof(kKeywords[0]));
    return kKeywords;
}

// Accepts uppercase hex only: it returns 0 and stores the digit's value, or returns 1 and leaves
// *value untouched. Callers fold lowercase letters first.
ULONG hex_digit_value(char c, ULONG* value) {
    if (c >= '0' && c <= '9') {
        *value = static_cast<ULONG>(c - '0');
        return 0;
    }
    if (c >= 'A' && c <= 'F') {
        *value = static_cast<ULONG>(c - 'A' + 10);
        return 0;
    }
    return 1;
}

// Every hex digit counts and any other character is skipped, so "00-1A-2B-3C-4D-5E" and
// "001A2B3C4D5E" parse alike. Each pair of digits makes a byte, and every sixth byte hands the
// address to secondary_mac_add. A trailing partial address is dropped. extra_mac_addresses is 1
// when at least one add returned 0.
void parse_network_address(AdapterContext* ctx, const char* text) {
    UCHAR address[6] = {};
    ULONG bytes = 0;
    ULONG digits = 0;
    ULONG high = 0;
    bool accepted = false;
    for (const char* p = text; *p != '\0'; ++p) {
        char c = *p;
        // Folds a to z to uppercase because hex_digit_value only knows A to F; 'g' becomes 'G' and
        // is still skipped.
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        ULONG value = 0;
        if (hex_digit_value(c, &value) != 0) continue;
        // Even-numbered digits give the high nibble. Example: "1a" sets high 1, then the next
        // digit stores the byte 0x1A.
        if (digits++ % 2 == 0) {
            high = value;
            continue;
        }
        address[bytes++] = static_cast<UCHAR>((high << 4) | value);
        if (bytes == 6) {
            // The address buffer is reused: bytes goes back to 0 for the next six. A later failing
            // add does not clear accepted.
            if (secondary_mac_add(ctx, address) == 0) accepted = true;
            bytes = 0;
        }
    }
    ctx->extra_mac_addresses = accepted ? 1 : 0;
}

// Applies *SpeedDuplex only while the media type is 0 or already 3 to 6, so a media type
// configured outside that set wins. 1 to 4 map to 3 to 6, 0 maps to 0, and 6 stores 0x2008, which
// requested_media_type later decodes to code 8 with auto-negotiation on. 5 and other values leave
// the media type unchanged.
void apply_speed_duplex_setting(AdapterContext* ctx) {
    const ULONG media = ctx->kw_RequestedMediaType;
    if (media != 0 && (media < 3 || media > 6)) return;
    switch (ctx->kw_SpeedDuplex) {
        case 0: ctx->kw_RequestedMediaType = 0; break;
        case 1: ctx->kw_RequestedMediaType = 3; break;
        case 2: ctx->kw_RequestedMediaType = 4; break;
        case 3: ctx->kw_RequestedMediaType = 5; break;
        case 4: ctx->kw_RequestedMediaType = 6; break;
        case 6: ctx->kw_RequestedMediaType = 0x2008; break;
        default: break;
    }
}

// *PriorityVLANTag 0 and 1 clear VLAN enable and the VLAN ID, while 2 and 3 enable VLAN and keep
// the configured ID. The odd values turn 802.1p on. The row's 0 to 3 range keeps table values out
// of the default case.
void apply_priority_vlan_setting(AdapterContext* ctx) {
    switch (ctx->kw_PriorityVLANTag) {
        case 0:
            ctx->kw_VlanEnable = 0;
            ctx->kw_VlanID = 0;
            ctx->kw_Enable8021p = 0;
            break;
        case 1:
            ctx->kw_VlanEnable = 0;
            ctx->kw_VlanID = 0;
            ctx->kw_Enable8021p = 1;
            break;
        case 2:
            ctx->kw_VlanEnable = 1;
            ctx->kw_Enable8021p = 0;
            break;
        case 3:
            ctx->kw_VlanEnable = 1;
            ctx->kw_Enable8021p = 1;
            break;
        default: break;
    }
}

// Writes each row's current field back as an integer. It stops at the first failing write and
// returns that status, or the status of a failed open. Once opened, the configuration is closed on
// both paths. Which object is passed to the open depends on os_build_after_5218().
NDIS_STATUS registry_write_keywords(AdapterContext* ctx, const KeywordRow* rows, ULONG count) {
    NDIS_CONFIGURATION_OBJECT object = configuration_object(ctx);
    NDIS_HANDLE config = nullptr;
    NDIS_STATUS status = NdisOpenConfigurationEx(
        os_build_after_5218() ? &object : static_cast<NDIS_CONFIGURATION_OBJECT*>(ctx->adapter_handle), &config);
    if (status != NDIS_STATUS_SUCCESS) return status;
    for (ULONG i = 0; i < count; ++i) {
        NDIS_STRING name{};
        NdisInitUnicodeString(&name, rows[i].keyword);
        NDIS_CONFIGURATION_PARAMETER value{};
        value.ParameterType = NdisParameterInteger;
        // The row's member pointer selects the field. Row ranges are not applied when writing.
        value.ParameterData.IntegerData = ctx->*(rows[i].field);
        NdisWriteConfiguration(&status, config, &name, &value);
        if (status != NDIS_STATUS_SUCCESS) break;
    }
    NdisCloseConfiguration(config);
    return status;
}

// Runs at PASSIVE_LEVEL (the probe of initialise).
ULONG read_registry_parameters(AdapterContext* ctx) {
    // Defaults set before the configuration is opened.
    ctx->kw_DisableSlowCoreClock = 0;
    // These defaults are in place even when the open below fails and the function returns 1 early.
    ctx->kw_CQ29902Errata = 0;
    ctx->kw_CQ35234 = 1;
    ctx->kw_CQ47248 = 1;
    ctx->kw_CQ39763Threshold = 1;
    ctx->kw_KeepAliveInterval = 5;

    // The adapter's configuration: without it no keyword is read.
    NDIS_CONFIGURATION_OBJECT object = configuration_object(ctx);
    NDIS_HANDLE config = nullptr;
    // Returns 1 without reading anything, so ring geometry, offloads and every later derived
    // setting are left unset in that case.
    if (NdisOpenConfigurationEx(&object, &config) != NDIS_STATUS_SUCCESS) return 1;

    // Defaults set after opening.
    ctx->kw_VlanID = 0;
    // Registry rows overwrite these defaults. A ranged row whose value falls outside its range
    // keeps the default: a DpcLoopCnt of 0 stays 20.
    ctx->kw_DpcLoopCnt = 20;
    ctx->kw_TxCoalesceBufferCnt = 20;
    ctx->kw_DPCTimeLimitUSec = 10000;
    ctx->kw_GenTimeoutMs = 200;
    ctx->kw_RxPacketDescLowWaterMark = 40;
    ctx->kw_NumOfMapRegisters = kMapRegistersDefault;
    ctx->kw_TxLsoCoalesceBufferCnt = 1;
    // KEYWORD_NOT_SET marks keywords whose absence later code tests, such as TaskOffloadCap
    // selecting the derived offload word.
    ctx->kw_UseTaggedStatus = KEYWORD_NOT_SET;
    // IPsec defaults for the CASKO family only; other families keep whatever these fields held.
    if (chip_family(ctx) == FAMILY_CASKO) {
        ctx->kw_IPSecFlags = 1;
        ctx->kw_Auth = 0x38;
        ctx->kw_Encry = 0x39;
    }
    ctx->kw_ClockControl = 0;
    ctx->power_control_changed = 0;
    ctx->kw_LogLevelWarn = 1;
    ctx->kw_LogLevelInfo = 1;
    ctx->kw_MpTuning = KEYWORD_NOT_SET;
    ctx->kw_TaskOffloadCap = KEYWORD_NOT_SET;
    ctx->kw_TCPUDPChecksumOffloadIPv4 = KEYWORD_NOT_SET;
    ctx->kw_TCPUDPChecksumOffloadIPv6 = KEYWORD_NOT_SET;
    ctx->kw_AdminSettingsLevel = 2;
    ctx->kw_CoalescedLsoBufferAlignment = 256;
    ctx->kw_LinkDetectTicks = 30;
    ctx->kw_L1ASPM_debounce = KEYWORD_NOT_SET;
    ctx->kw_L1ASPM_debounce_ms = 10;
    // Starts at 1 and drops to 0 only when LargeSendOffloadJumboCombo is not an integer in the
    // registry, which disables the CASKO combination branch below.
    ctx->lso_jumbo_combination = 1;

    // The table: integers only; a ranged row takes only values inside its range (compared unsigned).
    for (const KeywordRow& row : kKeywords) {
        // Every row is requested as an integer; a hex integer is accepted as well.
        NDIS_CONFIGURATION_PARAMETER* value = read_value(config, row.keyword, NdisParameterInteger);
        const bool integer = value != nullptr && (value->ParameterType == NdisParameterInteger ||
                                                  value->ParameterType == NdisParameterHexInteger);
        if (!integer) {
            // An absent combination keyword clears lso_jumbo_combination, and the row is skipped
            // so its field keeps its prior value.
            if (row.field == &RegistrySettings::kw_LargeSendOffloadJumboCombo) ctx->lso_jumbo_combination = 0;
            continue;
        }
        const ULONG v = value->ParameterData.IntegerData;
        // Unranged rows take any value. Example: an EdtRxStdDesCnt of 100 is below 200 and is
        // ignored, and a *JumboPacket of 9014 is above 9000 and is ignored.
        if (!row.ranged || (v >= row.minimum && v <= row.maximum)) ctx->*(row.field) = v;
    }

    // Keywords that decide other keywords: EEE, speed and duplex, priority and VLAN tagging.
    eee_settings(ctx);
    // Speed/duplex must follow the table read, and the 0x2008 it may store is decoded by
    // requested_media_type after the configuration closes.
    apply_speed_duplex_setting(ctx);
    apply_priority_vlan_setting(ctx);

    // Standard receive ring geometry.
    const bool large = ctx->kw_LargeSizeRxRing == 1 && family_in(ctx, FAMILY_VELKA, FAMILY_PIREL, FAMILY_DUNMO, FAMILY_LEFFA);
    // Ring sizes are powers of two, so the masks wrap indices: with 512 entries the mask is 511
    // and index 513 & 511 gives 1.
    ctx->std_ring_entries = large ? 2048 : 512;
    ctx->jumbo_ring_entries = large ? 1024 : 256;
    ctx->std_ring_mask = ctx->std_ring_entries - 1;
    ctx->jumbo_ring_mask = ctx->jumbo_ring_entries - 1;

    // Jumbo frames and large send by family.
    if (ctx->kw_JumboPacket != 0) ctx->kw_RxMtu = ctx->kw_JumboPacket;
    const bool casko_combination = chip_family(ctx) == FAMILY_CASKO && ctx->lso_jumbo_combination;
    // FAMILY_8, FAMILY_9 and the CASKO combination start from RxMtu; the branches below may
    // override this.
    if (family_in(ctx, FAMILY_8, FAMILY_9) || casko_combination) {
        ctx->jumbo_mtu = ctx->kw_RxMtu;
        ctx->jumbo_on = ctx->kw_RxMtu > kJumboThreshold ? 1 : 0;
    }
    // These families always get large send disabled through the user disable word.
    if (family_in(ctx, FAMILY_0, FAMILY_1, FAMILY_2, FAMILY_5, FAMILY_7, FAMILY_C))
        ctx->kw_UserTaskOffloadCapDisable |= kLsoOffDisable;
    // FAMILY_8/9 with combination 1 force LsoV1IPv4 on and write that single row back, so the
    // registry shows the forced value. Any other combination disables large send.
    // jumbo_from_combination then replaces the RxMtu-based jumbo state for combinations up to 7.
    if (family_in(ctx, FAMILY_8, FAMILY_9)) {
        if (ctx->kw_LargeSendOffloadJumboCombo == 1) {
            if (ctx->kw_LsoV1IPv4 == 0) {
                ctx->kw_LsoV1IPv4 = 1;
                static constexpr KeywordRow kLsoV1[] = {{u"*LsoV1IPv4", &RegistrySettings::kw_LsoV1IPv4, true, 0, 1}};
                registry_write_keywords(ctx, kLsoV1, 1);
            }
        } else {
            ctx->kw_UserTaskOffloadCapDisable |= kLsoOffDisable;
        }
        jumbo_from_combination(ctx, ctx->kw_LargeSendOffloadJumboCombo);
    }
    // CASKO with the keyword present: combination 1 turns on all three large-send keywords, and
    // anything else turns them off and sets the wider disable mask. Jumbo is on only for
    // combination 2, at 3000, overriding the RxMtu-based values above.
    if (casko_combination) {
        if (ctx->kw_LargeSendOffloadJumboCombo == 1) {
            ctx->kw_LsoV1IPv4 = ctx->kw_LsoV2IPv4 = ctx->kw_LsoV2IPv6 = 1;
        } else {
            ctx->kw_UserTaskOffloadCapDisable |= kCaskoLsoOffDisable;
            ctx->kw_LsoV1IPv4 = ctx->kw_LsoV2IPv4 = ctx->kw_LsoV2IPv6 = 0;
        }
        const ULONG combination = ctx->kw_LargeSendOffloadJumboCombo;
        ctx->jumbo_on = combination == 2 ? 1 : 0;
        ctx->jumbo_mtu = combination == 2 ? 3000 : 1500;
    }

    // The enabled offloads.
    if (ctx->kw_TaskOffloadCap == KEYWORD_NOT_SET) {
        ctx->enabled_offload_word = offload_bits_permitted(ctx);
        ctx->offload_configured_word = ctx->enabled_offload_word;
        ctx->kw_LargeSendOffload = ctx->kw_LsoV1IPv4;
    } else {
        for (auto field : kStandardOffloads) ctx->*field = 0;
        ctx->enabled_offload_word = ctx->kw_TaskOffloadCap;
        ctx->offload_configured_word = ctx->enabled_offload_word;
    }

    // A configured station address: six bytes, neither all zero nor multicast.
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    PVOID address = nullptr;
    ULONG length = 0;
    // Accepts only six bytes that are not all zero and have bit 0 of the first byte clear.
    // Example: 01-… is rejected and 02-… is copied into mac_addr; otherwise mac_addr keeps its
    // prior value.
    NdisReadNetworkAddress(&status, &address, &length, config);
    if (status == NDIS_STATUS_SUCCESS && address != nullptr && length == 6) {
        const auto* bytes = static_cast<const UCHAR*>(address);
        const bool zero = (bytes[0] | bytes[1] | bytes[2] | bytes[3] | bytes[4] | bytes[5]) == 0;
        if (!zero && (bytes[0] & 1) == 0) {
            for (ULONG i = 0; i < 6; ++i) ctx->mac_addr[i] = bytes[i];
        }
    }

    // Extra MAC addresses, the product text and version, each cut to its buffer.
    ULONG text_length = 0;
    // product_text is borrowed as scratch for the multi-string; the ProductString read or the
    // default text overwrites it below.
    if (read_ansi(config, u"NetworkAddressMMA", NdisParameterMultiString, ctx->product_text,
                  sizeof(ctx->product_text), &text_length)) {
        // The strings of the multi-string are separated by NULs: separators like any other non-digit.
        for (ULONG i = 0; i + 1 < text_length; ++i) {
            // text_length counts the final terminator, so i + 1 < text_length stops just before it
            // and only inner separators become spaces.
            if (ctx->product_text[i] == '\0') ctx->product_text[i] = ' ';
        }
        parse_network_address(ctx, ctx->product_text);
    }
    // When ProductString is absent or not a string, the default text is copied with its
    // terminator, and the length counts it as read_ansi does.
    if (!read_ansi(config, u"ProductString", NdisParameterString, ctx->product_text, sizeof(ctx->product_text),
                   &ctx->product_text_length)) {
        static_assert(sizeof(kProductText) <= sizeof(ctx->product_text));
        for (ULONG i = 0; i < sizeof(kProductText); ++i) ctx->product_text[i] = kProductText[i];
        ctx->product_text_length = sizeof(kProductText);
    }
    // No fallback: without the value, the version buffer and its length keep what they held.
    read_ansi(config, u"product_version", NdisParameterString, ctx->product_version, sizeof(ctx->product_version),
              &ctx->product_version_length);

    // Parameters returned by read_value are not touched after this close.
    NdisCloseConfiguration(config);

    // The link code reads the media code from its own field: the keywords' code goes there.
    requested_media_type(ctx);
    // Stores the decoded code: 0x2008 becomes 8 here.
    ctx->speed_duplex_setting = ctx->kw_RequestedMediaType;
    if ((ctx->kw_UserTaskOffloadCapDisable & kOffloadMarkerBits) != kOffloadMarkerBits) ctx->offload_enabled_marker = 1;
    if (ctx->kw_NumOfMapRegisters < kMapRegistersFloor) ctx->kw_NumOfMapRegisters = kMapRegistersDefault;
    // With kw_IsWin9x nonzero, the low-water mark becomes the jumbo descriptor count plus
    // *ReceiveBuffers, replacing the default or read value.
    if (ctx->kw_IsWin9x != 0) ctx->kw_RxPacketDescLowWaterMark = ctx->kw_RxJumboDescCnt + ctx->kw_ReceiveBuffers;

    // Receive-side scaling and queues.
    if (ctx->kw_VMQ == 1 && ctx->kw_RssOrVmqPreference == 1) {
        // When VMQ is preferred, only a multi-function chip with MSI-X enabled on a system with
        // more than one core gets multi_vector. Every other combination of the two keywords goes
        // to configure_rss_vmq_mode.
        if (chip_is_multi_function(ctx)) {
            ULONG msix = 0;
            pci_config_read32(ctx, CFG_MSIX_CONTROL, &msix);
            if ((msix & MSIX_CONTROL_ENABLED) != 0 && driver_globals.processor_info.NumCores > 1) ctx->multi_vector = 1;
        }
    } else {
        configure_rss_vmq_mode(ctx);
    }

    // Link polling, wake on link, gigabit, VLAN and wake-speed settings the keywords leave to the board.
    if (ctx->kw_PollTbiLink == KEYWORD_NOT_SET) ctx->kw_PollTbiLink = 1;
    if (ctx->kw_PollTbiLinkForLOM == KEYWORD_NOT_SET) {
        ctx->kw_PollTbiLinkForLOM = (family_in(ctx, FAMILY_8, FAMILY_9) || chip_is_multi_function(ctx)) ? 1 : 0;
    }
    // FAMILY_4 qualifies only when its revision bits above the low byte equal 0x4000: 0x4001
    // matches and 0x4101 does not. Elsewhere WakeOnLink is forced to 0, so the wake flag is never
    // set.
    const bool wake_on_link_family = (chip_family(ctx) == FAMILY_4 && (ctx->chip_rev_id & 0xFFFFFF00) == 0x4000) ||
                                     family_in(ctx, FAMILY_6, FAMILY_A, FAMILY_B, FAMILY_C) || chip_is_newer_gen(ctx);
    if (!wake_on_link_family) ctx->kw_WakeOnLink = 0;
    if (ctx->kw_WakeOnLink != 0) ctx->wake_flags |= kWakeOnLinkFlag;
    if (ctx->kw_DisableGig == 1) ctx->gig_disabled = 1;
    // An explicit VLAN ID turns VLAN on. Otherwise a boot VLAN with its enable bit supplies the ID
    // from its low 15 bits and turns VLAN on.
    if (ctx->kw_VlanID != 0) {
        ctx->kw_VlanEnable = 1;
    } else if ((ctx->boot_vlan & kBootVlanEnable) != 0) {
        ctx->kw_VlanID = ctx->boot_vlan & 0x7FFF;
        ctx->kw_VlanEnable = 1;
    }
    if ((ctx->kw_WolSpeed & kWolSpeedMarker) != 0) {
        ctx->wol_speed_bit8 = 1;
        ctx->kw_WolSpeed &= ~kWolSpeedMarker;
    }
    // Reaching here always returns 0; the only failure is the open above.
    return 0;
}
