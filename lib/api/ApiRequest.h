// What the request functions of the public interface share: the interface
// version check, the one-int exchange with the central manager, and the
// reading of job and step words.
#pragma once

#include <string>

#include "base/String.h"
#include "trans/AllCommands.h"
#include "util/Vector.h"

class CmdParms;
class QwError;

namespace api_request {

// The library's own messages (lib/api/api.msg, set 201).
constexpr int kSet = 201;

// True for version 410; else false with the reason in the error object.
bool versionOk(int version, QwError** error);
// "Cannot reach the central manager: why." in the error object.
void unreachable(QwError** error, const std::string& why);
// One request to the central manager with its one-int answer: true with rc
// set, false (the reason in the error object) when it was not answered. The
// requester is this process's user.
bool askCentralManager(AllCommands number, CmdParms& parms, QwError** error, int* rc);
// A word of a job list as "host.job.step" (step set) or "host.job"; false
// for a word that is no id.
bool jobWord(const char* word, std::string* id, bool* isStep);
// Appends each word of a null-terminated list (null: none).
void addWords(Vector<string>& to, char** words);

// What a refusal code of a reservation request means, for the user.
const char* refusalText(int rc);

}  // namespace api_request
