// Return codes of the target layer (listener, session engine, SCSI command
// flow) and their names for the log. Device and overlay failures that pass
// through a handler keep the storage layer's own codes.
#pragma once

enum target_result : int {
    kTgtOk = 0,
    // The session is over: the socket failed, the peer broke the protocol or
    // logged out, or a login was refused. The handler logged why.
    kTgtSessionEnd = -1,
    // A task management request ended the command while its data came in
    // (answered; the command gets no response of its own).
    kTgtAborted = -2,
    // A bounded wait ran out (mainhread_wait: connection threads still run).
    kTgtTimedOut = -3,
};

// Plain words for a code above; a storage code below them is named as such
// ("storage failure -N"). Never null; the text lives as long as the program
// for the codes above, and per thread until the next call otherwise.
const char* target_strerror(int code);
