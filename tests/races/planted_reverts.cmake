# Copies of the wireless driver with one mend undone, for the race detector to show the fault the mend removed. A
# revert is a patch of one driver source (races/reverts/NAME.patch), applied to a copy in the build tree; the copy's
# object is linked ahead of the driver library and stands in for that file. A patch that no longer applies fails
# the build, so a revert cannot silently stop undoing its mend.
#   wireless_planted_revert(NAME SOURCE FILTER ARGS)
# SOURCE is relative to wireless/; FILTER and ARGS (a list, may be empty) are what the test program runs.
add_custom_target(races_planted)
function(wireless_planted_revert name source filter args)
  set(revert ${CMAKE_CURRENT_SOURCE_DIR}/races/reverts/${name}.patch)
  set(original ${PROJECT_SOURCE_DIR}/wireless/${source})
  get_filename_component(file_name ${source} NAME)
  get_filename_component(source_dir ${original} DIRECTORY)
  set(copy ${CMAKE_CURRENT_BINARY_DIR}/planted/${name}/${file_name})
  add_custom_command(OUTPUT ${copy}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/planted/${name}
                     COMMAND patch --quiet --fuzz=0 --no-backup-if-mismatch -o ${copy} ${original} ${revert}
                     DEPENDS ${original} ${revert}
                     COMMENT "Undoing one mend in a copy of ${source} (${name})")
  add_library(planted_${name} OBJECT ${copy})
  target_include_directories(planted_${name} PRIVATE ${source_dir})
  target_link_libraries(planted_${name} PRIVATE tevwlan_lib)
  kernel_code_options(planted_${name})
  set_target_properties(planted_${name} PROPERTIES CXX_VISIBILITY_PRESET hidden)
  # The wireless test program's own objects, so no test file compiles again: the filter picks the tests.
  add_executable(races_${name} $<TARGET_OBJECTS:wireless_tests> $<TARGET_OBJECTS:planted_${name}>)
  target_link_libraries(races_${name} PRIVATE test_main tevwlan_lib devices host_tools)
  add_dependencies(races_planted races_${name})
  add_test(NAME races.planted.${name}
           COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/races/planted_revert_test.sh $<TARGET_FILE:races_${name}>
                   "--gtest_filter=${filter}" ${args})
  set_tests_properties(races.planted.${name} PROPERTIES LABELS races TIMEOUT 300)
endfunction()

# A kick that arrives during a pass is forgotten when the pass ends.
wireless_planted_revert(main_pass_drops_kick core/wlan_main.cpp "TxCompletion.AFrameQueuedAsThePassEnds*" "")
# The timer callback counts itself in only after it has found its timer started.
wireless_planted_revert(timer_counts_in_after_state_test frame/pavo_timer.cpp
                        "TimerRace.Destroy*" "")
# A destroy above PASSIVE frees the record at once, with expiries still on their way.
wireless_planted_revert(timer_destroy_at_dispatch_frees_at_once frame/pavo_timer.cpp
                        "TimerRace.DestroyAtDispatchReleasesTheRecordOnlyAfterAnyStartedCallback" "")
# Returned receives bump the frame counters with plain increments.
wireless_planted_revert(receive_counters_plain frame/pavo_ndis6.cpp "DataPathRace.ReceivesReturnedOnTwoProcessors*" "")
# Pause sets its state outside the send lock and waits for no send call, dispatch, indication or main-process pass.
wireless_planted_revert(pause_waits_for_nothing frame/pavo_adapter.cpp "DataPathRace.PauseRemovalAndHalt*" "")
# The wait of pause, removal and halt for the data path leaves out the main-process pass.
wireless_planted_revert(data_path_wait_skips_main_pass frame/pavo_adapter.cpp "DataPathRace.PauseRemovalAndHalt*" "")
# The time-out's debug-dump event never queues the work item that fails the command: the request waits for ever.
wireless_planted_revert(command_timeout_work_item_never_queued frame/pavo_ndis.cpp
                        "CommandTimeoutTest.AnUnansweredCommandFailsItsOid*" "--stress-seeds=1")
# A core request's completion records no owner, so a late one finishes whatever OID is pending by then.
wireless_planted_revert(completion_owner_not_recorded control/pavo_ioctl.cpp
                        "PendedCompletionsTest.ALateCoreCompletionLeavesTheNextOidAlone" "--stress-seeds=4")
# The close marks the radio-state writer closing but frees it without waiting for a run already queued.
wireless_planted_revert(radio_state_writer_not_waited_for frame/pavo_main.cpp
                        "CommandTimeoutTest.RadioStoresQueueOneRegistryWrite*" "--stress-seeds=4")

# The core frees its command pool and scan table before it destroys its timers: a callback under way reads them.
wireless_planted_revert(core_timers_destroyed_after_free core/cora_main.cpp
                        "DataPathRace.HaltWaitsForACoreTimerCallbackBeforeFreeingWhatItReads" "")
# The reorder window's flush timer releases and indicates the window's frames itself, beside the main process.
wireless_planted_revert(reorder_timer_releases_itself core/wlan_11n_rxreorder.cpp
                        "DataPathRace.AReorderWindowFlushedDuringAReceiveRound*" "")
# A create right after a delete looks for a free interface while the delete's routine still holds its port.
wireless_planted_revert(port_create_skips_port_work_wait control/pavo_oid_modes.cpp
                        "VirtualMacTest.DeleteDeactivatesFreesAndReleases" "")
# A port's work item is queued again, its action rewritten, while the routine queued last has not run.
wireless_planted_revert(port_work_queued_over_running_routine control/pavo_oid_modes.cpp
                        "VirtualMacTest.AQueuedPortWorkItemRunsBeforeTheHaltOrTheNextQueueing" "")
# The discover timer clears the discovery's time-out with a plain store while a scan request reads it.
wireless_planted_revert(wfd_discovery_end_written_plainly roles/pavo_wfd_discover.cpp
                        "WfdOidsRace.*" "")
# The per-processor completion owner is written with plain stores: the next stretch at DISPATCH on that processor,
# run by another thread, reads it unordered.
wireless_planted_revert(completion_owner_written_plainly control/pavo_ioctl.cpp
                        "PowerModuleTest.AWakeCompletesTheOidWithTheNdisFormOfTheWakingMachinesStatus" "--stress-seeds=12")
# The main process looks at the command in flight with a plain read while a command lock holder sets it.
wireless_planted_revert(command_in_flight_read_plainly core/wlan_cmdevt.cpp
                        "UsbTest.ClassifiesEachTransferByPortTypeWordAndLength" "--stress-seeds=12")
# The command being sent has its host-command mark read after the command lock is let go, while a cancel marks it
# under that lock.
wireless_planted_revert(host_command_mark_read_unlocked core/wlan_cmdevt.cpp
                        "QueuedRequests.EachCompletesOnceWithTheFirmwaresOutcome" "--stress-seeds=12")
# An action frame's request writes the frame's dialog token with a plain store while the transmit status of the one
# before reads it.
wireless_planted_revert(wfd_action_token_written_plainly roles/pavo_wfd_discover.cpp
                        "WfdOidsTest.EachActionFrameOidEndsInOneSendCompleteWithItsTransmitStatus" "--stress-seeds=12")
# The automatic host-sleep cancel reads the stored gap plainly while a request on another processor stores it.
wireless_planted_revert(host_sleep_gap_read_plainly core/wlan_pm.cpp
                        "HostSleep.SettingsStoredOnAnotherProcessorMeetTheAutoCancelWhole" "")
# A port's role state is looked up and moved without the port table's lock, beside a delete and a create that
# reuses the entry.
wireless_planted_revert(wfd_role_state_outside_port_lock roles/pavo_wfd.cpp
                        "VirtualMacRace.ALateGroupOwnerStepForADeletedPortLeavesTheEntryACreateReusedAlone" "")
