// The field numbers qwq's listings ask of the central manager's job query,
// and what the daemon sends for them: the listing form of each job, the
// part of the job and its steps that the standard and Kestrane listings
// read (docs/wire.md, "Queries"). A list that names any other number gets
// every field, so that no client gets less than it asked for.
#pragma once

#include <vector>

#include "stream/QwStream.h"
#include "util/Vector.h"

namespace listing_fields {

// In the order the request carries them: the standard listing's, those -b
// adds, and the number that ends every listing's list.
extern const std::vector<int> kStandard;
extern const std::vector<int> kKestrane;
constexpr int kEnd = 42073;

// The model fields to send for a request's field list: the listing form
// when every number is one of the lists above, else none (every field).
QwStream::FieldSet modelFields(const Vector<int>& asked);

}  // namespace listing_fields
