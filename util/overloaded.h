// A visitor made of lambdas, one per alternative: std::visit(Overloaded{...}, v).
#pragma once

namespace vantle::util {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace vantle::util
