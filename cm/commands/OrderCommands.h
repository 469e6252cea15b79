// OrderJob (42) and OrderUser (41), for administrators: favored steps, and
// the steps of favored users, go ahead of all others in every queue ordered
// by priority. The favor-job command marks steps (and tells their schedds
// their flags, JobFlags 4); the favor-user command marks users.
#pragma once

#include <vector>

#include "cm/commands/UserCommand.h"

class UserRec;

class OrderJobCommand : public UserCommand {
  public:
    using UserCommand::UserCommand;
    // Hands the work left to the dispatch thread.
    ~OrderJobCommand() override;

    void do_command() override;
    int check_step(cmStep* step) override;
    void process_step(cmStep* step) override;
};

class OrderUserCommand : public UserCommand {
  public:
    using UserCommand::UserCommand;
    ~OrderUserCommand() override;

    void do_command() override;

    // Take the user's steps out of the state queues (those of the states
    // that file by priority) and their class-group queues, and file them
    // again; both answer 0. The caller holds the Queues lock; the
    // enqueue releases the selection's references.
    int order_user_dequeue(Vector<cmStep*>* steps);
    int order_user_enqueue(Vector<cmStep*>* steps);

  private:
    // Marks or unmarks the users of the list under the Queues lock; answers
    // 0 when one changed, NO_SUCH_STEP when none is known, else
    // NOTHING_TO_CHANGE.
    int orderUsers(const char* label);
    const char* userName_ = "";
    // Per step of the last dequeue: whether it left the state queues.
    std::vector<char> leftQueues_;
};
