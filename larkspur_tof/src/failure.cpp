/*
 * Both raise_failure overloads end in a throw of InternalFailure; the text overload first builds a
 * record of kind internal, whose detail what() then returns.
 */
#include "failure.hpp"

#include <utility>

namespace larkspur_tof {

const char* InternalFailure::what() const noexcept {
    if (failure_.kind == FailureKind::internal) return failure_.detail.c_str();
    return "a failure of the frame library";
}

void raise_failure(Failure failure, std::source_location location) {
    // Replaces any location the caller had already put in the record.
    failure.location = location;
    throw InternalFailure(std::move(failure));
}

void raise_failure(std::string detail, std::source_location location) {
    throw InternalFailure(Failure{.kind = FailureKind::internal, .location = location, .detail = std::move(detail)});
}

}  // namespace larkspur_tof
