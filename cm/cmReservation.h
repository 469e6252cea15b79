// An advance reservation of machines. Here is its least form, what the
// machine record needs of it: its identifier and its labelled reference
// count (a Context's); the reservation's times, users and machine lists come
// with the reservations themselves.
#pragma once

#include "base/String.h"
#include "util/Context.h"

class cmReservation : public Context {
  public:
    cmReservation() = default;
    explicit cmReservation(const string& id) : id_(id) {}
    ~cmReservation() override = default;

    QW_Type sub_type() const override { return 100; }
    const char* type_name() const override { return "Reservation"; }

    const string& id() const { return id_; }
    void setId(const string& id) { id_ = id; }

  private:
    string id_;
};

// Orders two reservations by identifier (strcmpx).
int reservation_compare(void* a, void* b);
