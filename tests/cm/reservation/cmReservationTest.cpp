// The central manager's reservation record: its references, the counts it
// adds to its owner, its group and the cluster, the two-sided lists between
// a reservation and its machines through adding, taking off and the
// machine's deletion, its text, its allocation on the timeline, and the
// debug dump that is written only where it is meant to be.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cm/records/GroupRec.h"
#include "cm/records/MachineIndex.h"
#include "cm/records/RecordState.h"
#include "cm/records/UserRec.h"
#include "cm/records/cmMachine.h"
#include "cm/reservation/ReservationState.h"
#include "cm/reservation/cmReservation.h"
#include "cm/support/ClassUserSupport.h"
#include "cm/timeline/ReservationHolder.h"
#include "log/Log.h"
#include "trans/Machine.h"

namespace {

// Two category bits joined in one mask. The value needs more than 32 bits, hence the ULL. The
// machine tests capture under it to read the lines written as machines and reservations enter and
// leave each other's lists.
constexpr uint64_t kIndexTrace = 0x104000000ULL;
// The category bit that decides whether the dump is written: one test clears it and expects no
// file, the others put it in their capture's mask and expect the dump to be tried.
constexpr uint64_t kDump = 0x400000;

// The parts of the daemon a reservation reaches: the records (users and
// groups), the machine index (machine numbers) and the reservations' index.
// Machines are made by name, as the daemon makes them, and deleted at the
// end unless a test did.
class ReservationWorld : public ::testing::Test {
  protected:
    // The factories are registered before a test can ask for a machine, because machine() casts
    // what Machine::get_machine returns to cmMachine. The three installed objects are members of
    // the fixture, so each test works on its own.
    void SetUp() override {
        cmMachine::registerFactories();
        RecordState::install(&records_);
        MachineIndex::install(&machines_);
        ReservationState::install(&reservations_);
    }
    // The order matters: names and machine references go first, then the user and group records,
    // and the installed objects last, in the reverse of the order SetUp installed them.
    void TearDown() override {
        // Taking away the name does not free a machine that is still referenced, so the pointers
        // in held_ can still be used by the next loop.
        for (const std::string& n : made_) Machine::remove_machine(n.c_str());
        for (cmMachine* m : held_) m->rel_ref("test");
        // The user and group records live as long as the daemon's lists:
        // they go with this world.
        while (UserRec* u = RecordState::userpath.locate_first()) {
            // The entry leaves the list before its record is deleted, so the list does not keep a
            // pointer to freed memory. The search starts from the front again on each round and
            // ends when the list is empty.
            RecordState::userpath.delete_element();
            delete u;
        }
        while (GroupRec* g = RecordState::grouppath.locate_first()) {
            RecordState::grouppath.delete_element();
            delete g;
        }
        ReservationState::uninstall(&reservations_);
        MachineIndex::uninstall(&machines_);
        RecordState::uninstall(&records_);
    }

    // A machine the daemon knows by name, held by the test.
    cmMachine* machine(const std::string& name) {
        // The cast gives null both for no machine and for one of another class. The failure is
        // then reported under the machine's name, and nothing is recorded for TearDown.
        auto* m = dynamic_cast<cmMachine*>(Machine::get_machine(name.c_str()));
        EXPECT_NE(m, nullptr) << name;
        if (m) {
            // Name and pointer are kept apart because they are undone apart: a test may have
            // removed the name already, or may know a name without holding a reference.
            made_.push_back(name);
            held_.push_back(m);
        }
        return m;
    }
    // A reservation with one reference, the test's.
    cmReservation* reservation(const char* id) {
        // A new record starts with a count of zero, so this get_ref makes it 1, and the test's
        // closing rel_ref("test") deletes the record if nothing else still refers to it.
        auto* r = new cmReservation(string(id));
        r->get_ref("test");
        return r;
    }
    // Asks the machine's side of the relation. The reservation's side is read through names(),
    // bitmap() and resnodespath, so a test can see the two sides disagree.
    static bool listed(cmMachine* m, const char* id) {
        for (const string& s : m->build_reservation_list())
            if (s == id) return true;
        return false;
    }
    // The machine numbers as text, in brackets and separated by commas: numbers 0 and 2 give
    // "[0,2]", and no machines give "[]".
    static std::string bitmap(cmReservation* r) {
        string s;
        r->reservation_bitmap.output_vector(s);
        return s.c_str();
    }
    // Keeps the stored order, which the tests compare as well as the content. A name can be here
    // without its machine being in resnodespath.
    static std::vector<std::string> names(cmReservation* r) {
        std::vector<std::string> out;
        for (const string& s : r->reserved_nodes) out.emplace_back(s.c_str());
        return out;
    }

    RecordState records_;
    MachineIndex machines_;
    ReservationState reservations_;
    std::vector<std::string> made_;
    // Each pointer stands for one reference that TearDown gives back.
    std::vector<cmMachine*> held_;
};

// ---------------------------------------------------------------- references

using ReservationReferences = ReservationWorld;

// The record is made directly, not through reservation(), so that the count starts from zero: it
// goes 1, 2, 1, 0. After the last release r points to nothing and only the captured log is
// examined.
TEST_F(ReservationReferences, TheLastReleaseDeletesTheRecordAndTracesACopyOfTheId) {
    cutest::LogCapture log(dbg::RESERVATION | dbg::REFCOUNT);
    auto* r = new cmReservation(string("s1.4.r"));
    EXPECT_EQ(r->get_ref("first"), 1);
    // A null label is allowed and appears in the trace as NULL.
    EXPECT_EQ(r->get_ref(nullptr), 2);
    EXPECT_EQ(r->rel_ref(nullptr), 1);
    EXPECT_EQ(r->rel_ref("last"), 0);
    EXPECT_TRUE(log.contains("RES: A new cmReservation object has been created."));
    EXPECT_TRUE(log.contains("+REF(RES): s1.4.r: count incremented to 1, label first."));
    EXPECT_TRUE(log.contains("+REF(RES): s1.4.r: count incremented to 2, label NULL."));
    EXPECT_TRUE(log.contains("RES: cmReservation destructor entered for s1.4.r."));
    // This line must still carry the id although the same release destroys the record that held
    // it, which is why a copy of the id is needed.
    EXPECT_TRUE(log.contains("-REF(RES): s1.4.r: count decremented to 0, label last."));
}

TEST_F(ReservationReferences, AReleaseBelowZeroEndsTheProgram) {
    // The block runs in a child process, so the crash does not end the test run. The new record's
    // count is 0, so its first release already goes below zero. The empty pattern accepts whatever
    // the child prints.
    EXPECT_DEATH(
        {
            auto* r = new cmReservation(string("s1.5.r"));
            r->rel_ref("one too many");
        },
        "");
}

// ---------------------------------------------------------------- counts

using ReservationCounts = ReservationWorld;

// Follows one reservation through being entered, entered again, given to another owner and group,
// and overwritten with received data. After each step the counts of owner, group and cluster must
// agree with counted().
TEST_F(ReservationCounts, InitializeCountsOnceInTheOwnerTheGroupAndTheCluster) {
    cutest::LogCapture log(dbg::RESERVATION);
    // The cluster's total is static and is not reset by the fixture, so the test compares with the
    // value found here and not with zero.
    const uint32_t total = cmReservation::cur_total_reservations;
    cmReservation* r = reservation("s1.1.r");
    r->owner = "ann";
    r->group = "chem";
    r->schedd_host = "s1";
    // Making a reservation does not count it; initializeCM does.
    EXPECT_FALSE(r->counted());
    // With null records, initializeCM finds the user and group by the names set above. The lookups
    // that follow must return those same records, not second ones.
    r->initializeCM(nullptr, nullptr);
    UserRec* ann = RecordState::do_get_user(const_cast<char*>("ann"));
    GroupRec* chem = RecordState::do_get_group(const_cast<char*>("chem"));
    ASSERT_EQ(r->owner_rec, ann);
    ASSERT_EQ(r->group_rec, chem);
    ASSERT_NE(r->schedd_machine, nullptr);
    EXPECT_EQ(r->schedd_machine->name(), "s1");
    // initializeCM made this machine from schedd_host. The test holds no reference to it, so only
    // its name is recorded for TearDown.
    made_.push_back("s1");
    EXPECT_EQ(ann->cur_total_reservations, 1);
    EXPECT_EQ(chem->cur_total_reservations, 1);
    EXPECT_EQ(cmReservation::cur_total_reservations, total + 1);
    EXPECT_TRUE(log.contains("RES: Adding reservation s1.1.r: schedd=s1; cur_total_reservations = " +
                             std::to_string(total + 1) +
                             " for cluster, 1 for User ann, 1 for Group chem"));

    // Run again (a reservation entered twice) it is still counted once.
    r->initializeCM(ann, chem);
    // counted() was already true, so the second call adds nothing: 1 stays 1 at all three levels.
    EXPECT_EQ(ann->cur_total_reservations, 1);
    EXPECT_EQ(chem->cur_total_reservations, 1);
    EXPECT_EQ(cmReservation::cur_total_reservations, total + 1);

    // A new owner and group take the counts with them; the cluster's stays.
    UserRec* bob = RecordState::do_get_user(const_cast<char*>("bob"));
    GroupRec* phys = RecordState::do_get_group(const_cast<char*>("phys"));
    // Moves the count from ann to bob and from chem to phys: the old records go from 1 to 0 and
    // the new ones from 0 to 1, while the number of reservations in the cluster is the same.
    r->changeReservationOwnerGroup(string("bob"), bob, string("phys"), phys);
    EXPECT_EQ(ann->cur_total_reservations, 0);
    EXPECT_EQ(chem->cur_total_reservations, 0);
    EXPECT_EQ(bob->cur_total_reservations, 1);
    EXPECT_EQ(phys->cur_total_reservations, 1);
    EXPECT_EQ(r->owner, "bob");
    EXPECT_EQ(r->group, "phys");
    EXPECT_EQ(cmReservation::cur_total_reservations, total + 1);
    EXPECT_TRUE(log.contains("The owner of reservation s1.1.r has been changed from ann to bob."));
    EXPECT_TRUE(
        log.contains("The group owner of reservation s1.1.r has been changed from chem to phys."));

    // Data received from a schedd forget the records and the count, until
    // the reservation is entered again.
    cmReservation received(string("s1.1.r"));
    // This record is a local variable that takes no reference. It must not be given to get_ref and
    // rel_ref, since a release to zero would delete an object on the stack.
    received.owner = "bob";
    received.group = "phys";
    // The names are received but the record pointers are dropped, so the counts have to be taken
    // back here, while the old owner and group can still be reached. The cluster returns to the
    // starting total.
    r->setData(&received);
    EXPECT_EQ(r->owner_rec, nullptr);
    EXPECT_EQ(r->group_rec, nullptr);
    EXPECT_FALSE(r->counted());
    EXPECT_EQ(bob->cur_total_reservations, 0);
    EXPECT_EQ(phys->cur_total_reservations, 0);
    EXPECT_EQ(cmReservation::cur_total_reservations, total);
    EXPECT_TRUE(log.contains("RES: set cmReservation date from s1.1.r"));
    // The reservation is no longer counted, so this release leaves no count behind.
    r->rel_ref("test");
}

TEST_F(ReservationCounts, AnEmptyOwnerAndGroupChangeNothingAndLogOnlyTheLock) {
    cmReservation* r = reservation("s1.2.r");
    r->owner = "ann";
    r->group = "chem";
    r->initializeCM(nullptr, nullptr);
    UserRec* ann = r->owner_rec;
    GroupRec* chem = r->group_rec;
    {
        // The capture lives only in this block, so the exact number of lines below belongs to the
        // one call.
        cutest::LogCapture log(dbg::RESERVATION | dbg::LOCKING);
        r->changeReservationOwnerGroup(string(), nullptr, string(), nullptr);
        EXPECT_EQ(log.count("RES: "), 3);  // attempting, got, releasing
        EXPECT_FALSE(log.contains("has been changed"));
    }
    EXPECT_EQ(r->owner_rec, ann);
    EXPECT_EQ(r->group_rec, chem);
    EXPECT_EQ(ann->cur_total_reservations, 1);
    EXPECT_EQ(r->owner, "ann");
    // Released while counted, its counts stay for the life cycle to take
    // away; the test does.
    --ann->cur_total_reservations;
    // Releasing a counted reservation does not lower the counts by itself, so owner, group and
    // cluster are each lowered by hand. The cluster's total would otherwise stay one too high for
    // the tests that run after this one.
    --chem->cur_total_reservations;
    --cmReservation::cur_total_reservations;
    r->rel_ref("test");
}

// ---------------------------------------------------------------- machines

using ReservationMachines = ReservationWorld;

TEST_F(ReservationMachines, AddingAMachineTwiceListsItOnceOnBothSides) {
    cmMachine* m = machine("n1");
    cmReservation* r = reservation("s1.3.r");
    // Both counts are read before the first add, so the checks below measure only what the adds
    // and the removal change.
    const int machineRefs = m->display_ref();
    const int reservationRefs = r->display_ref();
    cutest::LogCapture log(kIndexTrace);
    r->addMachine(m);
    r->addMachine(m);
    EXPECT_EQ(names(r), (std::vector<std::string>{"n1"}));
    EXPECT_EQ(r->resnodespath.count(), 1);
    // The bitmap is indexed by machine_number, not by position in the reservation, so a machine
    // numbered 4 gives "[4]" even when it is the only one.
    EXPECT_EQ(bitmap(r), "[" + std::to_string(m->machine_number) + "]");
    EXPECT_EQ(m->build_reservation_list(), (std::vector<string>{"s1.3.r"}));
    // Being listed costs one reference each way: the reservation holds the machine and the
    // machine's list holds the reservation. The second add must not take another pair.
    EXPECT_EQ(m->display_ref(), machineRefs + 1);
    EXPECT_EQ(r->display_ref(), reservationRefs + 1);
    EXPECT_EQ(log.count("has been added to reserved_nodes of reservation s1.3.r."), 1);
    EXPECT_EQ(log.count("n1 (index " + std::to_string(m->machine_number) +
                        ")  has been enqueued to resnodespath of reservation s1.3.r(OK)."),
              1);
    EXPECT_EQ(log.count("n1 (index " + std::to_string(m->machine_number) +
                        ")  was already enqueued to resnodespath of reservation s1.3.r."),
              1);
    EXPECT_EQ(log.count("reservation s1.3.r has been enqueued to reservation_path of machine "
                        "n1(OK)."),
              1);

    // Removing one machine undoes all of the add: name, bitmap, both lists and both references.
    // removeAllMachines differs in that it keeps the names.
    r->removeMachine(m, 0);
    EXPECT_TRUE(names(r).empty());
    EXPECT_EQ(r->resnodespath.count(), 0);
    EXPECT_EQ(bitmap(r), "[]");
    EXPECT_TRUE(m->build_reservation_list().empty());
    EXPECT_EQ(m->display_ref(), machineRefs);
    EXPECT_EQ(r->display_ref(), reservationRefs);
    r->rel_ref("test");
}

// Covers null machines, null reservations, null vectors and a pair that was never joined. Each
// call must return without changing names, lists or references.
TEST_F(ReservationMachines, NullArgumentsAndMissingEntriesAreLoggedAndChangeNothing) {
    cmMachine* m = machine("n2");
    cmReservation* r = reservation("s1.6.r");
    cutest::LogCapture log(kIndexTrace);
    r->addMachine(nullptr);
    r->removeMachine(nullptr, 0);
    m->addReservation(nullptr);
    m->removeReservation(nullptr);
    // Neither side lists the other here, so the machine has no entry to take off and reports that
    // instead.
    m->removeReservation(r);
    // Not among the names: the machine is not looked at, even from the index.
    r->removeMachine(m, 0);
    // The cast picks the overload that takes a pointer to a vector of machines; elsewhere in these
    // tests addMachines is given a vector of names.
    r->addMachines(static_cast<SimpleVector<cmMachine*>*>(nullptr));
    r->removeMachines(nullptr);
    EXPECT_TRUE(log.contains("reservation s1.6.r: cm_machine==NULL"));
    EXPECT_TRUE(log.contains("RES: cmMachine::addReservation: machine n2: cm_res==NULL"));
    EXPECT_TRUE(log.contains("RES: cmMachine::removeReservation: machine n2: cm_res==NULL"));
    EXPECT_TRUE(log.contains("RES: ATTENTION: cmMachine::removeReservation: reservation s1.6.r is "
                             "not enqueued to reservation_path of machine n2."));
    EXPECT_TRUE(log.contains("n2 is not found in reserved_nodes of reservation s1.6.r."));
    EXPECT_TRUE(names(r).empty());
    EXPECT_TRUE(m->build_reservation_list().empty());
    // Still the test's reference alone: none of the refused calls took one or gave one back.
    EXPECT_EQ(r->display_ref(), 1);
    r->rel_ref("test");
}

TEST_F(ReservationMachines, AnUnknownNameIsKeptUntilItsMachineReports) {
    cmMachine* known = machine("k1");
    cmReservation* r = reservation("s1.7.r");
    // One name has a machine and the other, given twice, has none yet. The names become k1 and
    // later1, without the repeat, while resnodespath gets just the one machine that exists.
    r->addMachines(std::vector<string>{string("k1"), string("later1"), string("later1")});
    EXPECT_EQ(names(r), (std::vector<std::string>{"k1", "later1"}));
    EXPECT_EQ(r->resnodespath.count(), 1);
    EXPECT_TRUE(listed(known, "s1.7.r"));

    // The machine's first report adds it to each reservation that names it.
    cmMachine* later = machine("later1");
    // The name alone answers this; the machine is not yet in resnodespath.
    ASSERT_TRUE(r->namesMachine(later->name()));
    // The name is already present and is not added again, but the machine still has to be enqueued
    // on both sides, so the count goes from 1 to 2.
    r->addMachine(later);
    EXPECT_EQ(names(r), (std::vector<std::string>{"k1", "later1"}));
    EXPECT_EQ(r->resnodespath.count(), 2);
    EXPECT_TRUE(listed(later, "s1.7.r"));

    // Taken off by name, it leaves no name behind that a later report would
    // put back.
    SimpleVector<cmMachine*> off(0, 5);
    off.insert(later);
    // Unlike removeAllMachines, this drops the names too.
    r->removeMachines(&off);
    EXPECT_EQ(names(r), (std::vector<std::string>{"k1"}));
    EXPECT_FALSE(r->namesMachine(later->name()));
    EXPECT_FALSE(listed(later, "s1.7.r"));
    // Needed before the release: k1's list still holds a reference to the reservation, so rel_ref
    // alone would bring the count to 1 and leave the record alive.
    r->removeAllMachines();
    r->rel_ref("test");
}

TEST_F(ReservationMachines, RemovingAllKeepsTheNamesForTheNextAdd) {
    cmMachine* a = machine("a1");
    cmMachine* b = machine("b1");
    cmReservation* r = reservation("s1.8.r");
    r->addMachines(std::vector<string>{string("b1"), string("a1"), string("gone1")});
    // Read after the add, so it includes the reservation's reference. That is why the value after
    // the removal is one less and not equal.
    const int aRefs = a->display_ref();
    cutest::LogCapture log(kIndexTrace);
    r->removeAllMachines();
    EXPECT_EQ(names(r), (std::vector<std::string>{"b1", "a1", "gone1"}));
    EXPECT_EQ(r->resnodespath.count(), 0);
    EXPECT_EQ(bitmap(r), "[]");
    EXPECT_FALSE(listed(a, "s1.8.r"));
    EXPECT_FALSE(listed(b, "s1.8.r"));
    EXPECT_EQ(a->display_ref(), aRefs - 1);
    // Last name first.
    std::vector<std::string> order;
    // Pulls the machine name out of each dequeue line. The text "removeMachine: " is 15 characters
    // long and the names used here have two, so the cut gives "a1" or "b1".
    for (const std::string& l : log.lines())
        if (l.find("dequeued from resnodespath") != std::string::npos)
            order.push_back(l.substr(l.find("removeMachine: ") + 15, 2));
    // The names were b1, a1, gone1, so working from the end gives a1 and then b1. There is no line
    // for gone1 because it never had a machine in resnodespath.
    EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1"}));
    EXPECT_EQ(r->display_ref(), 1);

    // After a restart the same names are added again and found listed.
    r->addMachines(std::vector<string>{string("b1"), string("a1"), string("gone1")});
    // The kept names are matched, not appended again, while both machines are enqueued anew.
    EXPECT_EQ(names(r), (std::vector<std::string>{"b1", "a1", "gone1"}));
    EXPECT_EQ(r->resnodespath.count(), 2);
    EXPECT_TRUE(listed(a, "s1.8.r"));
    EXPECT_TRUE(listed(b, "s1.8.r"));

    // Replacing gives the reservation the new machines' names alone.
    cmMachine* c = machine("c1");
    SimpleVector<cmMachine*> only(0, 5);
    only.insert(c);
    // Replacing must also drop gone1, which has no machine and so cannot be found through
    // resnodespath.
    r->replaceMachines(&only);
    EXPECT_EQ(names(r), (std::vector<std::string>{"c1"}));
    EXPECT_EQ(bitmap(r), "[" + std::to_string(c->machine_number) + "]");
    EXPECT_FALSE(listed(a, "s1.8.r"));
    EXPECT_TRUE(listed(c, "s1.8.r"));
    r->removeAllMachines();
    r->rel_ref("test");
}

TEST_F(ReservationMachines, AMachineDeletedByTheDaemonIsStillTakenOffBothSides) {
    cmMachine* m = machine("del1");
    cmReservation* r = reservation("s1.9.r");
    r->addMachines(std::vector<string>{string("del1")});
    ASSERT_TRUE(listed(m, "s1.9.r"));
    // The daemon forgets the machine; the reservation's reference keeps the
    // record, which no name finds any more.
    ASSERT_TRUE(Machine::remove_machine("del1"));
    // The name is gone already, so TearDown has none to remove. held_ is left as it is, because
    // the test's reference must still be given back.
    made_.clear();
    ASSERT_EQ(Machine::find_machine("del1"), nullptr);
    // The machine has to be reached through the pointer the reservation holds, since a lookup by
    // name now finds nothing.
    r->removeAllMachines();
    EXPECT_EQ(r->resnodespath.count(), 0);
    EXPECT_EQ(bitmap(r), "[]");
    EXPECT_FALSE(listed(m, "s1.9.r"));
    EXPECT_EQ(r->display_ref(), 1);
    EXPECT_EQ(m->display_ref(), 1);  // the test's alone
    r->rel_ref("test");
}

TEST_F(ReservationMachines, AnOccurrenceRecordIsNeverListedOnItsMachines) {
    cmMachine* m = machine("occ1");
    cmReservation* r = reservation("s1.10.r.3");
    // Set before the machines are added, because it decides whether the add also enters the
    // reservation in the machine's list.
    r->occurrence_record = true;
    const int machineRefs = m->display_ref();
    r->addMachines(std::vector<string>{string("occ1")});
    EXPECT_EQ(r->resnodespath.count(), 1);
    // The relation has one side here: the machine gains a reference from the occurrence, but the
    // occurrence gains none from the machine. Its count therefore stays at 1, and the test's
    // release can delete it without removeAllMachines being called first.
    EXPECT_EQ(m->display_ref(), machineRefs + 1);
    EXPECT_TRUE(m->build_reservation_list().empty());
    EXPECT_EQ(r->display_ref(), 1);
    // Released with its machine still held, it gives the machine back.
    r->rel_ref("test");
    EXPECT_EQ(m->display_ref(), machineRefs);
}

// ---------------------------------------------------------------- text

using ReservationText = ReservationWorld;

TEST_F(ReservationText, TheTextEndsWithTheBitmapAndTheThreeCounts) {
    cmReservation* empty = reservation("s1.11.r");
    string text;
    empty->to_string(text);
    const std::string s = text.c_str();
    // A search backwards from position 0 can match only at the very start, so this tests that the
    // text begins with the id line.
    EXPECT_EQ(s.rfind("Reservation s1.11.r\n", 0), 0u) << s;
    const std::string tail =
        "\t RES: reservation_bitmap = []\n"
        "\t RES: resnodespath.count() = 0\n"
        "\t RES: reswaitpath.count() = 0\n"
        "\t RES: resrunningstepspath.count() = 0\n";
    // Stops the test before the subtraction below, which is unsigned and would wrap if the text
    // were shorter than the expected tail.
    ASSERT_GE(s.size(), tail.size());
    EXPECT_EQ(s.substr(s.size() - tail.size()), tail);

    // Three machines are made but t2 is left out of the reservation, so the bitmap must skip its
    // number: with numbers 0, 1 and 2 it reads "[0,2]".
    std::vector<cmMachine*> ms = {machine("t1"), machine("t2"), machine("t3")};
    cmReservation* r = reservation("s1.12.r");
    r->addMachines(std::vector<string>{string("t1"), string("t3")});
    string full;
    r->to_string(full);
    const std::string expected = "\t RES: reservation_bitmap = [" +
                                 std::to_string(ms[0]->machine_number) + "," +
                                 std::to_string(ms[2]->machine_number) + "]\n";
    EXPECT_NE(std::string(full.c_str()).find(expected), std::string::npos) << full.c_str();
    EXPECT_NE(std::string(full.c_str()).find("\t RES: resnodespath.count() = 2\n"),
              std::string::npos);
    // The machines' lists hold references to this reservation, so they must let go before the
    // test's release can delete it. The empty one needs no such step.
    r->removeAllMachines();
    r->rel_ref("test");
    empty->rel_ref("test");
}

// ---------------------------------------------------------------- timeline

using ReservationAllocationOf = ReservationWorld;

TEST_F(ReservationAllocationOf, OnlyASetUpOrActiveReservationOrOccurrenceHoldsItsMachines) {
    // One row for each situation: how the reservation is built, and whether activeAllocation must
    // then return something.
    struct Case {
        const char* what;
        bool recurring;
        bool withOccurrence;
        int state;  // of the reservation, or of its occurrence
        bool includeFirst;
        bool holds;
    } cases[] = {
        {"waiting", false, false, Reservation::WAITING, true, false},
        {"set up", false, false, Reservation::SETUP, true, true},
        {"active", false, false, Reservation::ACTIVE, true, true},
        {"active shared", false, false, Reservation::ACTIVE_SHARED, true, false},
        {"cancelled", false, false, Reservation::CANCEL, true, false},
        {"complete", false, false, Reservation::COMPLETE, true, false},
        {"first occurrence not counted", false, false, Reservation::ACTIVE, false, false},
        {"recurring, active occurrence", true, true, Reservation::ACTIVE, true, true},
        {"recurring, waiting occurrence", true, true, Reservation::WAITING, true, false},
        {"recurring without occurrence", true, false, Reservation::ACTIVE, true, false},
    };
    // One machine serves all the rows, so each round has to take it off again before the next
    // begins.
    cmMachine* m = machine("al1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cmReservation* r = reservation("s1.20.r");
        // These times give an allocation from 5000 - 300 = 4700 to 5000 + 600 = 5600. The lead
        // moves the start earlier and does not shift the end.
        r->start_time = 5000;
        r->setup_lead = 300;
        r->duration = 600;
        // When this is false even an ACTIVE reservation gives no allocation, as the "first
        // occurrence not counted" row shows.
        r->include_first_occurrence = c.includeFirst;
        // The record the allocation should refer to: the reservation itself, or its occurrence
        // when it has one.
        cmReservation* held = r;
        if (c.recurring) {
            r->reservation_type = Reservation::RECURRING;
            // A recurring reservation is ACTIVE in all its rows, so a null result there shows that
            // its own state is not enough and the occurrence's decides.
            r->state = Reservation::ACTIVE;
            if (c.withOccurrence) {
                // The test takes no reference to the occurrence, and reads it only while r, which
                // it is handed to below, still exists.
                auto* o = new cmReservation(string("s1.20.r.2"));
                o->occurrence_record = true;
                // Times different from the parent's, so that a mix-up would show: the allocation
                // must run from 9000 - 100 = 8900 to 9000 + 60 = 9060.
                o->start_time = 9000;
                o->setup_lead = 100;
                o->duration = 60;
                o->state = c.state;
                o->addMachine(m);
                r->setFirstOccurrence(o);
                held = o;
            }
        } else {
            r->state = c.state;
            r->addMachine(m);
        }
        // Read just before the call, so the difference is the allocation's own reference.
        const int refs = held->display_ref();
        ReservationAllocation* a = r->activeAllocation();
        EXPECT_EQ(a != nullptr, c.holds);
        if (a) {
            EXPECT_EQ(a->reservation(), held);
            EXPECT_EQ(a->reservationId(), held->id());
            EXPECT_EQ(a->getStartTime(), held->start_time - held->setup_lead);
            EXPECT_EQ(a->expectedEndTime(), held->start_time + held->duration);
            // Ends the test here if the size is wrong, because the next line reads the first
            // element.
            ASSERT_EQ(a->machines().size(), 1);
            EXPECT_EQ(a->machines()[0], m);
            EXPECT_EQ(held->display_ref(), refs + 1);
            // The caller owns the allocation. Deleting it gives back its reference to the
            // reservation, which the next check confirms.
            delete a;
            EXPECT_EQ(held->display_ref(), refs);
        }
        // An occurrence gives up its machine separately, as removeAllMachines on the parent is
        // called for the parent's own machines.
        if (held != r) held->removeAllMachines();
        r->removeAllMachines();
        r->rel_ref("test");
    }
}

// ---------------------------------------------------------------- dump

class ReservationDump : public ReservationWorld {
  protected:
    void SetUp() override {
        ReservationWorld::SetUp();
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not
        // a pointer to a literal.
        char tmpl[] = "/tmp/qw-resdump-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/CM.QwReservation";
        // The printer is shared by the whole process; its flags are kept so that TearDown can put
        // them back after a test changes them.
        saved_ = Printer::defPrinter().debugFlags();
    }
    // The base class's TearDown comes last, because the reservations must leave the index while it
    // is still installed.
    void TearDown() override {
        Printer::defPrinter().setDebugFlags(saved_);
        std::filesystem::remove_all(dir_);
        for (cmReservation* r : entered_) {
            // A copy, used as the key. The record leaves the index before its release, so the
            // index is not left pointing at a deleted record.
            string id = r->id();
            reservations_.global_reservation_path.dequeue(&id);
            r->rel_ref("test");
        }
        ReservationWorld::TearDown();
    }
    // Puts a reservation into the index the dump walks, keyed by its id. It is remembered for
    // TearDown only once the enqueue has returned 1.
    void enter(const char* id) {
        cmReservation* r = reservation(id);
        string key = r->id();
        ASSERT_EQ(reservations_.global_reservation_path.enqueue(r, &key), 1);
        entered_.push_back(r);
    }
    static std::string slurp(const std::string& path) {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::string dir_, path_;
    uint64_t saved_ = 0;
    std::vector<cmReservation*> entered_;
};

TEST_F(ReservationDump, WithoutItsCategoryNoFileIsMade) {
    enter("s1.30.r");
    // Clears the one bit and leaves the others as they were, so a missing file can be put down to
    // this category.
    Printer::defPrinter().setDebugFlags(saved_ & ~kDump);
    print_cmReservation(path_.c_str());
    // The directory is new for this test, so a file at this path could only have come from the
    // call above.
    EXPECT_NE(access(path_.c_str(), F_OK), 0);
}

TEST_F(ReservationDump, EveryReservationIsWrittenInIdOrderToAFileOfTheUserAlone) {
    // Entered in the reverse of id order, so finding s1.31.r first in the file shows that the
    // order comes from the index and not from entry.
    enter("s1.32.r");
    enter("s1.31.r");
    // kDump lets the dump be written, and LOCKING brings the lock lines that are counted below.
    cutest::LogCapture log(dbg::LOCKING | kDump);
    print_cmReservation(path_.c_str());
    // Each record is read under its own lock, inside the index's.
    EXPECT_EQ(log.count("print_cmReservation(char*): Attempting to lock Reservation s1.31.r for "
                        "read"),
              1);
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    // The mask drops the file type and leaves the permission bits: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(st.st_mode & 0777, 0600);
    const std::string text = slurp(path_);
    const size_t first = text.find("Reservation s1.31.r\n");
    const size_t second = text.find("Reservation s1.32.r\n");
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_LT(first, second);
    // The second line break is the blank line that separates one record from the next.
    EXPECT_NE(text.find("\t RES: resrunningstepspath.count() = 0\n\n"), std::string::npos);
}

TEST_F(ReservationDump, ALinkPlantedWhereTheDumpGoesIsNotFollowed) {
    enter("s1.33.r");
    const std::string target = dir_ + "/precious";
    { std::ofstream(target) << "keep me\n"; }
    // The link sits at the dump's own path, so an ordinary open for writing would follow it and
    // truncate the target.
    ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
    // ALWAYS catches the failure message; kDump is needed as well, or the dump would stop before
    // it tried to open the path.
    cutest::LogCapture log(dbg::ALWAYS | kDump);
    print_cmReservation(path_.c_str());
    // Read through the target's own path, so this checks the file the link points to and not the
    // link.
    EXPECT_EQ(slurp(target), "keep me\n");
    EXPECT_TRUE(log.contains("cannot write the reservation dump"));
}

}  // namespace
