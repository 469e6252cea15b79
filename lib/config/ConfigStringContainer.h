// The record in which the configuration's keyword lines travel: four arrays
// of strings and two of integers, position by position one line each.
//   strings(0) keyword   strings(1) value as written   strings(2) value after
//   $(NAME) expansion    strings(3) file    ints(0) line   ints(1) keyword number
#pragma once

#include "util/Context.h"
#include "util/Vector.h"

class ConfigStringContainer : public Context {
  public:
    static constexpr int kStringArrays = 4;
    static constexpr int kIntArrays = 2;
    // Field numbers of the six arrays on the wire: strings 16001 to
    // 16004, integers 16005 and 16006.
    static constexpr QW_Specification kFirstSpec = 16001;

    ConfigStringContainer();
    // A copy of the arrays with a fresh record part (arrays of containers copy).
    ConfigStringContainer(const ConfigStringContainer& other);
    ConfigStringContainer& operator=(const ConfigStringContainer& other);
    ~ConfigStringContainer() override = default;

    Vector<string>& strings(int i) { return strings_[i]; }
    const Vector<string>& strings(int i) const { return strings_[i]; }
    Vector<int>& ints(int i) { return ints_[i]; }
    const Vector<int>& ints(int i) const { return ints_[i]; }

    // Appends one keyword line.
    void add(const string& keyword, const string& written, const string& expanded,
             const string& file, int line, int number);
    int count() const { return strings_[0].size(); }
    // Empties every array.
    void clear() override;

    int encode(QwStream& s) override;
    Element* fetch(QW_Specification spec) override;
    int do_insert(QW_Specification spec, Element* e) override;

  private:
    Vector<string> strings_[kStringArrays];
    Vector<int> ints_[kIntArrays];
};
