// The lineage write gate of one project folder in this process.
//
// The gate serialises this process's writes to one project's `lineage.db`, and the schema and
// migration steps every connection runs when it opens. It guards no data of its own; it orders
// writers. One gate exists per folder held through the project lock table; every connection
// opened under a hold of that folder attaches it. A holder that fails abnormally poisons it
// (brim::Guarded), and every later taker gets `core_unavailable` "desktop core state lock is
// poisoned".
#pragma once

#include <memory>

#include "common/guarded.h"

namespace brim {

struct LineageWriteGateState {};
using LineageWriteGate = Guarded<LineageWriteGateState>;

std::shared_ptr<LineageWriteGate> make_lineage_write_gate();

}  // namespace brim
