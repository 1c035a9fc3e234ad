/*
 * Sends the pending records of a shared recordset to the service object in one UpdateRS call and
 * sorts the result into the BatchOutcome cases. The recordset is filtered to its pending records
 * while they are counted and sent. The filter is lifted in a separate step that runs whatever
 * happened first, so the caller always gets the set back unfiltered. Every failure is shown in one
 * critical message box: an error answer, a negative count or an exception.
 */
#include <exception>

#include "platform/ErrorText.h"
#include "platform/MessageBox.h"
#include "shared/MyGlobal.h"

namespace kest::MyGlobal {

namespace {

// Failures of the call itself, as opposed to answers of the service.
bool callFailed(int32_t number) {
    return number == err::kUnreachable || number == err::kTimeout || number == err::kTls ||
           number == err::kInternal;
}

void showFailure(const Error& e) {
    platform::MsgBox(
        platform::ErrorText("Batch update Kestlogon.UpdateRS failed with error", e, ": \r\n"),
        platform::mb::Critical | platform::mb::OKOnly);
}

}  // namespace

BatchOutcome BatchUpdate(RecordsetPtr& rs, std::string& table) {
    if (!rs)
        return BatchOutcome::NothingToSend;
    BatchOutcome outcome = BatchOutcome::NothingToSend;
    try {
        rs->SetFilter(1);
        if (rs->RecordCount() > 0) {
            // The service gets its own handle, so it can hand back a replacement without the
            // caller's recordset being touched first.
            RecordsetPtr r = rs;
            Result<int32_t> result = BusinessObject
                                         ? BusinessObject->UpdateRS(DBused, r, table)
                                         : Result<int32_t>(Error{err::kUnreachable,
                                                                 "There is no service object: it "
                                                                 "could not be created at start"});
            // A null handle from the service keeps the caller's recordset; any other handle
            // replaces it.
            if (r)
                rs = r;
            if (result.ok() && result.value() >= 0) {
                outcome = BatchOutcome::Sent;
            } else {
                Error e = result.ok() ? Error{result.value(), describeError(result.value())}
                                      : result.error();
                // Unreachable, timeout, TLS and internal errors mean the call did not complete, so
                // the changes stay pending (NotSent). Any other number is the service's own answer
                // (Refused).
                outcome = callFailed(e.number) ? BatchOutcome::NotSent : BatchOutcome::Refused;
                showFailure(e);
            }
        }
    } catch (const std::exception& e) {
        outcome = BatchOutcome::NotSent;
        showFailure(Error{err::kInternal, e.what()});
    }
    // A separate try, so that the filter is lifted even after the first block threw.
    try {
        rs->SetFilter(0);
    } catch (const std::exception&) {
    }
    return outcome;
}

}  // namespace kest::MyGlobal
