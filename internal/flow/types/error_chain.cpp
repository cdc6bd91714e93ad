#include "internal/flow/types/error_chain.h"

#include <string>
#include <vector>

#include <fmt/format.h>

namespace tarvo::flow::types {

Error AbridgedError(const Error& error) {
  std::vector<const Error*> chain;
  for (const Error* e = &error; e != nullptr; e = e->cause()) {
    chain.push_back(e);
  }
  if (chain.size() <= kChainHead + kChainTail + 1) {
    return error;
  }
  const auto relink = [](const Error& link, Error cause) {
    return link.kind() != nullptr ? Error(*link.kind(), link.message(), std::move(cause))
                                  : Error(link.message(), std::move(cause));
  };
  // Built from the inside out: the tail as it is, the left-out errors' kinds,
  // the count, then the head.
  const std::size_t tail = chain.size() - kChainTail;
  Error cut = *chain[tail];
  std::size_t left_out = 0;
  for (std::size_t i = tail; i-- > kChainHead;) {
    if (chain[i]->kind() != nullptr) {
      cut = relink(*chain[i], std::move(cut));
    } else {
      ++left_out;
    }
  }
  cut = Error(fmt::format("({} more errors)", left_out), std::move(cut));
  for (std::size_t i = kChainHead; i-- > 0;) {
    cut = relink(*chain[i], std::move(cut));
  }
  return cut;
}

}  // namespace tarvo::flow::types
