// The error object of a failed command. Unlike every other object its members are written in
// ascending key order.
#pragma once

#include "contracts/contract.hpp"
#include "base/error.hpp"

namespace qf::contracts {

template <>
inline constexpr auto contract<ErrorPayload> = Contract{"ErrorPayload",
                                                        F("action", &ErrorPayload::action),
                                                        F("code", &ErrorPayload::code),
                                                        F("correlationId", &ErrorPayload::correlationId),
                                                        F("message", &ErrorPayload::message),
                                                        F("retryable", &ErrorPayload::retryable),
                                                        F("severity", &ErrorPayload::severity),
                                                        F("technical", &ErrorPayload::technical)};

}  // namespace qf::contracts
