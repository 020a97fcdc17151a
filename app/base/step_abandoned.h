#pragma once

namespace qel {

// How a step ends when the object it works for is gone by the end of a wait (see guarded()). It
// unwinds the waiting coroutine and whoever awaits it, and spawn() takes it as a normal end. It is
// no std::exception, so `catch (const std::exception&)` lets it through.
struct StepAbandoned {};

}  // namespace qel
