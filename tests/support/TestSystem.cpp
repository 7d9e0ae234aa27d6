/*
 * Hands this system to the library's pass seam, which does the work on starts.
 */
#include "TestSystem.h"

#include "PassSeam.h"

namespace olmtest {

void TestSystem::LimitStartWorkers(int count) { olmsound::detail::CPassSeam::LimitStartWorkers(*this, count); }

void TestSystem::WaitForSettlingStarts() { olmsound::detail::CPassSeam::WaitForSettlingStarts(*this); }

}  // namespace olmtest
