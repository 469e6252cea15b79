// A command's request as the central manager reads it, and its answer as a
// command reads it: elements, then the integer that ends the list.
#pragma once

#include <functional>
#include <string>

class Context;
class Element;

namespace cmtest {

// The request as one record; the request is freed.
std::string recordOf(Context* request);

// Hands each element of the answer to each (and discards it after), up to
// the integer that ends it, which *ending takes. false when the answer does
// not read to that end.
bool readQueryAnswer(const std::string& bytes, const std::function<void(Element*)>& each,
                     int* ending);

}  // namespace cmtest
