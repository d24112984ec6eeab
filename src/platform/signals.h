// SIGPIPE ignored; SIGHUP = carrier lost; SIGINT and SIGTERM = the
// operator's Escape. Handlers only set flags; the line and the keyboard
// read them. Registered restore hooks (terminal modes) run on a fatal exit.
#pragma once

namespace vn {

void InstallSignalHandlers();
// True once SIGHUP has arrived.
bool HangupSignalled();
// Number of SIGINT/SIGTERM not yet taken; TakeEscapeSignal takes one.
bool EscapeSignalPending();
bool TakeEscapeSignal();
// SIGINT and SIGTERM received in all, taken or not: a second one is the
// host insisting, and the session then ends without waiting for the line.
int EscapeSignalsReceived();
// A function run (once) when the program exits, normally or by a signal.
void AddRestoreHook(void (*hook)());

}  // namespace vn
