// Loaded with LD_PRELOAD, moves the wall clock of a program by
// SEALKEEP_CLOCK_SHIFT seconds (a whole number, negative for a clock that
// runs behind): time(), gettimeofday() and clock_gettime() of the
// real-time clocks. The monotonic clocks, which time limits use, stay as
// they are. For end-to-end runs of a machine whose clock is off.
#include <dlfcn.h>
#include <sys/time.h>

#include <cstdlib>
#include <ctime>

namespace {

long shiftSeconds() {
  static const long shift = [] {
    const char* text = std::getenv("SEALKEEP_CLOCK_SHIFT");
    return text ? std::strtol(text, nullptr, 10) : 0L;
  }();
  return shift;
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t clock, timespec* now) {
  static const auto real = next<int (*)(clockid_t, timespec*)>("clock_gettime");
  const int result = real(clock, now);
  if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) now->tv_sec += shiftSeconds();
  return result;
}

int gettimeofday(timeval* now, void* zone) {
  static const auto real = next<int (*)(timeval*, void*)>("gettimeofday");
  const int result = real(now, zone);
  if (result == 0) now->tv_sec += shiftSeconds();
  return result;
}

time_t time(time_t* out) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  if (out) *out = now.tv_sec;
  return now.tv_sec;
}

}  // extern "C"
