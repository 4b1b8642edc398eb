// A budget of the log that leaves no line out, for the tests whose cases
// share one host and look at its lines rather than at its budget.
#pragma once

#include <memory>

#include "util/peer_log.hpp"

namespace sxtest {

inline std::shared_ptr<strevalix_host::PeerLog> unbounded_peer_log() {
    strevalix_host::PeerLog::Options o;
    const strevalix_host::LogBudget::Share all{{1e12, 1e12}, {1e15, 1e15}};
    o.budget.per_source = all;
    o.budget.strangers = all;
    o.budget.client = all;
    return std::make_shared<strevalix_host::PeerLog>(o);
}

}  // namespace sxtest
