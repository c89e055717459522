// The adapter's registry keyword fields: one 32-bit field per keyword, named after the keyword without its '*'.
#pragma once

#include "platform/types.h"

// A keyword that is not set reads all ones (the chip's own default applies).
constexpr ULONG KEYWORD_NOT_SET = 0xFFFFFFFF;

// Fields the keyword reader fills. AdapterContext derives from this record, so every field reads as ctx->kw_Name.
struct RegistrySettings {
    ULONG kw_DpcLoopCnt;
    ULONG kw_DPCTimeLimitUSec;
    ULONG kw_GenTimeoutMs;
    ULONG kw_RxPacketDescLowWaterMark;
    ULONG kw_IsWin9x;
    ULONG kw_TxCoalesceBufferCnt;
    ULONG kw_TxLsoCoalesceBufferCnt;
    ULONG kw_LogLevelWarn;
    ULONG kw_LogLevelInfo;
    ULONG kw_ClockControl;
    ULONG kw_Enable8021p;
    ULONG kw_MpTuning;
    ULONG kw_TransmitBuffers;        // "*TransmitBuffers"
    ULONG kw_ReceiveBuffers;         // "*ReceiveBuffers"
    ULONG kw_TxBufferSize;
    ULONG kw_RxJumboDescCnt;
    ULONG kw_TxMtu;
    ULONG kw_RxMtu;
    ULONG kw_FlowControl;            // "*FlowControl"
    ULONG kw_RequestedMediaType;
    ULONG kw_TaskOffloadCap;
    ULONG kw_VlanEnable;
    ULONG kw_UseTaggedStatus;
    ULONG kw_EnableAsf;
    ULONG kw_ForceClkRun;
    ULONG kw_EnableLongBurstRead;
    ULONG kw_InterruptModeration;    // "*InterruptModeration"
    ULONG kw_RSS;                    // "*RSS"
    ULONG kw_NumRssQueues;           // "*NumRssQueues"
    ULONG kw_TSS;
    ULONG kw_VMQ;                    // "*VMQ"
    ULONG kw_RssOrVmqPreference;     // "*RssOrVmqPreference"
    ULONG kw_PMARPOffload;           // "*PMARPOffload"
    ULONG kw_PMNSOffload;            // "*PMNSOffload"
    ULONG kw_DoDmaLoopbackTest;
    ULONG kw_CoalescedLsoBufferAlignment;
    ULONG kw_EnablePerfmon;

    // Keywords the chip layer's probe settings, PHY access and management segment use.
    ULONG kw_RxCoalescingTicks;
    ULONG kw_TxCoalescingTicks;
    ULONG kw_RxMaxCoalescedFrames;
    ULONG kw_TxMaxCoalescedFrames;
    ULONG kw_StatsCoalescingTicks;
    ULONG kw_RxCoalescingTicksDuringInt;
    ULONG kw_TxCoalescingTicksDuringInt;
    ULONG kw_RxMaxCoalescedFramesDuringInt;
    ULONG kw_TxMaxCoalescedFramesDuringInt;
    ULONG kw_RxAltCoalescingTicks;
    ULONG kw_TxAltCoalescingTicks;
    ULONG kw_RxAltMaxCoalescedFrames;
    ULONG kw_TxAltMaxCoalescedFrames;
    ULONG kw_RxAltCoalescingTicksDuringInt;
    ULONG kw_TxAltCoalescingTicksDuringInt;
    ULONG kw_RxAltMaxCoalescedFramesDuringInt;
    ULONG kw_TxAltMaxCoalescedFramesDuringInt;
    ULONG kw_RxClearTicksOnBd;
    ULONG kw_TxClearTicksOnBd;
    ULONG kw_InterruptModerationMode;
    ULONG kw_EdtRxStdDesCnt;
    ULONG kw_EnableNWI;
    ULONG kw_PhyIntMode;
    ULONG kw_LinkChngMode;
    ULONG kw_LedMode;
    ULONG kw_ResetPhyOnInit;
    ULONG kw_OneDmaAtOnce;
    ULONG kw_PollTbiLink;
    ULONG kw_TbiSetupInFw;
    ULONG kw_PollTbiLinkForLOM;
    ULONG kw_SplitMode;
    ULONG kw_SplitModeMaxReq;
    ULONG kw_Wol1GbFallback;
    ULONG kw_DmaMbufLowMark;
    ULONG kw_RxMacMbufLowMark;
    ULONG kw_MbufHighMark;
    ULONG kw_DisableMavetDmaWWorkaround;
    ULONG kw_PreserveVlanInfoInRxPacket;
    ULONG kw_SpeedDuplex;            // "*SpeedDuplex"
    ULONG kw_WolSpeed;
    ULONG kw_Gradeline;
    ULONG kw_NicSendBd;
    ULONG kw_DisableAutoNeg;
    ULONG kw_DelayPciGrant;
    ULONG kw_LargeSendMaxSize;
    ULONG kw_LargeSendMinNumSeg;
    ULONG kw_WakeOnPattern;          // "*WakeOnPattern"
    ULONG kw_WakeOnMagicPacket;      // "*WakeOnMagicPacket"
    ULONG kw_LargeSizeRxRing;
    ULONG kw_L1ASPM_debounce;
    ULONG kw_UseEepromInfo;
    ULONG kw_TbiWol;
    ULONG kw_UserTaskOffloadCapDisable;
    ULONG kw_DisableGig;
    ULONG kw_EnableReversenWay;
    ULONG kw_ReverseLinkNegotiation;
    ULONG kw_OldAutoPowerDown;
    ULONG kw_EEE;                    // "*EEE"
    ULONG kw_Svid;
    ULONG kw_Ssid;
    ULONG kw_Phyid;
    ULONG kw_Serdes;
    ULONG kw_IPChecksumOffloadIPv4;     // "*IPChecksumOffloadIPv4"
    ULONG kw_UDPChecksumOffloadIPv4;    // "*UDPChecksumOffloadIPv4"
    ULONG kw_TCPChecksumOffloadIPv4;    // "*TCPChecksumOffloadIPv4"
    ULONG kw_TCPChecksumOffloadIPv6;    // "*TCPChecksumOffloadIPv6"
    ULONG kw_UDPChecksumOffloadIPv6;    // "*UDPChecksumOffloadIPv6"
    ULONG kw_TCPUDPChecksumOffloadIPv4; // "*TCPUDPChecksumOffloadIPv4"
    ULONG kw_TCPUDPChecksumOffloadIPv6; // "*TCPUDPChecksumOffloadIPv6"
    ULONG kw_LsoV1IPv4;                 // "*LsoV1IPv4"
    ULONG kw_LsoV2IPv4;                 // "*LsoV2IPv4"
    ULONG kw_LsoV2IPv6;                 // "*LsoV2IPv6"
    ULONG kw_RegDmpBufSize;
    ULONG kw_TxMinBurstSize;
    ULONG kw_OneShotMode;
    ULONG kw_DelayHC;
    ULONG kw_EnableOtherFeatures;
    ULONG kw_CQ59279;
    ULONG kw_MaxRxFrameLowMark;

    // Keywords the link and PHY set-up read.
    ULONG kw_EeeCtrlMode;
    ULONG kw_EeeIdleTime;
    ULONG kw_DisableSlowCoreClock;
    ULONG kw_CQ39100;
    ULONG kw_CQ35234;
    ULONG kw_GphyGreenMode;
    ULONG kw_flow_control_reporting_mode;

    // What the keyword reader derives besides the table: the product version string (ANSI, its length counting
    // the terminator), the wake-speed marker (bit 8 of "WolSpeed"), the receive ring geometry and the jumbo
    // settings it prepared.
    char product_version[16];
    ULONG product_version_length;
    UCHAR wol_speed_bit8;
    ULONG std_ring_entries;
    ULONG jumbo_ring_entries;
    ULONG jumbo_on;
    ULONG jumbo_mtu;
};
