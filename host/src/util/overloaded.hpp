// One callable out of several lambdas, for std::visit over a variant:
// `std::visit(Overloaded{[](const A&) {...}, [](const B&) {...}}, v)`.
#pragma once

namespace strevalix_host {

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

}  // namespace strevalix_host
