// What a machine's daemons tell the central manager about the machine's
// startd and its classes: Drain (45), Resume (46), Flush (47), DrainClass
// (85) and ResumeClass (86). Each acts on the machine the conversation comes
// from (the sender the header names, admitted as an administrator or one of
// the daemons at a machine of the configuration), under that machine's lock
// (write) alone, and answers nothing.
//
//   Drain        the startd state becomes "Drain"; the machine's place on
//                the server path is decided again (a drained machine takes
//                no new step; what runs there runs on)
//   Resume       a suspended or flushed startd is sent Resume (46); the
//                state becomes "Idle", "Running" or "Busy" by what runs
//   Flush        the startd is sent Flush (47); its next report tells the
//                state
//   DrainClass,  the drained mark (0x2) of the named run classes (or of
//   ResumeClass  all, when the first name is "allclasses") is set or
//                cleared; the machine's initiators are rebuilt and the
//                scheduler told
#pragma once

#include <functional>

#include "cm/commands/UserCommand.h"

class cmMachine;
class CtlParms;

// The common part: the peer machine's lock held around a change, with its
// traces under the handler's name.
class MachineStateCommand : public UserCommand {
  public:
    using UserCommand::UserCommand;

  protected:
    // The machine the request came from; null (logged) when the connection
    // names none the daemon keeps.
    cmMachine* peerMachine(const char* fn);
    // Runs change with the machine's lock held for writing.
    void underMachineLock(const char* fn, cmMachine* m, const std::function<void()>& change);
};

class DrainInboundTransaction : public MachineStateCommand {
  public:
    using MachineStateCommand::MachineStateCommand;
    void do_command() override;
};

class ResumeInboundTransaction : public MachineStateCommand {
  public:
    using MachineStateCommand::MachineStateCommand;
    void do_command() override;
    // The state a resumed startd is given: "Idle" while it runs no step,
    // else "Running" while its run policy has starters free, else "Busy".
    static const char* resumedState(cmMachine& m);
};

class FlushInboundTransaction : public MachineStateCommand {
  public:
    using MachineStateCommand::MachineStateCommand;
    void do_command() override;
};

// DrainClass and ResumeClass: one handler, the mark set or cleared.
class ClassDrainCommand : public MachineStateCommand {
  public:
    ClassDrainCommand(QwStream* stream, Machine* machine, bool drain)
        : MachineStateCommand(stream, machine), drain_(drain) {}
    void do_command() override;
    // Sets (drain) or clears the drained mark of the classes the list
    // names on the machine's run policy: every class when the first name
    // is "allclasses", else each named class found (unknown names are
    // passed over). Answers how many classes it marked. The caller holds
    // the machine's lock.
    static int markClasses(cmMachine& m, const Vector<string>& names, bool drain);

  private:
    bool drain_;
};

class DrainClassInboundTransaction : public ClassDrainCommand {
  public:
    DrainClassInboundTransaction(QwStream* stream, Machine* machine)
        : ClassDrainCommand(stream, machine, true) {}
};

class ResumeClassInboundTransaction : public ClassDrainCommand {
  public:
    ResumeClassInboundTransaction(QwStream* stream, Machine* machine)
        : ClassDrainCommand(stream, machine, false) {}
};
