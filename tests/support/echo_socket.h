// Whether this machine lets the test open an ICMP echo socket (an unprivileged one or a
// raw one), which Open's reachability check needs. Any thread.
#pragma once

namespace vexlo_test {

bool EchoSocketAvailable();

}  // namespace vexlo_test
