// The calling thread's last socket error, shared by the socket wrapper and the
// readiness wait (a failed wait is a socket error of the thread, as it was).
#pragma once

namespace Kordo {

void SetThreadSocketError(int error);

}  // namespace Kordo
