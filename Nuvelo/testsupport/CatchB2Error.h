#pragma once

#include <gtest/gtest.h>

#include "Nuvelo/core/B2Error.h"

namespace nuvelo::testsupport {

// Runs `f` and returns the B2Error it throws; a call that throws none fails the test.
template <class F>
B2Error catchB2Error(F&& f)
{
    try {
        f();
    } catch (const B2Error& e) {
        return e;
    }
    ADD_FAILURE() << "no B2Error thrown";
    return B2Error::clientUnavailable();
}

} // namespace nuvelo::testsupport
