// Named points in the platform's longer operations where the fault tests
// stop a process (SIGKILL) or hold it while they break something else.
//
// They exist only in the test build of the platform (ha_platform_local_hooked,
// compiled with ZELVO_TEST_POINTS, linked into vqadm-hooked); in every other
// build ZELVO_TEST_POINT expands to nothing, so the shipped programs hold
// neither the calls nor the code that acts on them.
#pragma once

#ifdef ZELVO_TEST_POINTS

namespace ha::platform::local {
// Defined in tests/faults/test_points.cpp.
void test_point(const char* name);
}  // namespace ha::platform::local

#define ZELVO_TEST_POINT(name) ::ha::platform::local::test_point(name)

#else

#define ZELVO_TEST_POINT(name) ((void)0)

#endif
