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
};
