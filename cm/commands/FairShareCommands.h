// The fair-share requests of qwfs and the public fair-share calls, under the
// backfill scheduler with fair share on, from administrators only:
//
//   QueryFairShare (154)  the allocated and used shares of every entry of
//                         the fair-share table, or of the named users and
//                         groups
//   FairShareOrder (155)  saves the table to a file of the request's save
//                         directory, clears it (reset) or replaces it by a
//                         saved file (restore), and orders the schedds to do
//                         the same
//
// Byte forms and codes: docs/wire.md, "Fair-share requests".
#pragma once

#include <cstdint>

#include "cm/commands/UserCommand.h"

class QwFairShareParms;

class QueryFairShareInboundTransaction : public UserCommand {
  public:
    using UserCommand::UserCommand;
    void do_command() override;

    // Why a fair-share request cannot be served (the code), or 0: the
    // requester is no administrator (-41), the scheduler is not backfill
    // (-39), fair share is off (-40).
    static int refusal(bool administrator);
    static constexpr int NO_PERMISSION = -41;
    static constexpr int NOT_SUPPORTED = -39;
    static constexpr int NOT_ENABLED = -40;
    static constexpr int CANT_TRANSMIT = -6;
    static constexpr int CANT_WRITE_FILE = -43;
    static constexpr int CANT_READ_FILE = -42;
    static constexpr int SCHEDD_DOWN = -38;
    // A reset or restore while no schedd that sent fair-share data is up.
    static constexpr int NO_SCHEDD = -44;

  private:
    // Writes the reply; false at the first write that failed (logged).
    bool sendReply(int64_t now, int entries);

    Vector<string> names_{0, 5};
    Vector<int> types_{0, 5};
    Vector<int> allocated_{0, 5};
    Vector<int> used_{0, 5};
    Vector<int> usedKs_{0, 5};
};

class FairShareOrderInboundTransaction : public UserCommand {
  public:
    using UserCommand::UserCommand;
    void do_command() override;

    // Whether file may be written or read for a request naming directory:
    // an absolute path of a file right in that (absolute) directory, with no
    // "." or ".." part. The daemon's privileges go no further.
    static bool fileInDirectory(const string& directory, const string& file);

  private:
    int save(const QwFairShareParms& parms);
    int resetOrRestore(const QwFairShareParms& parms);
};
