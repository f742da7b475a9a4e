// The library's modules with their start and stop functions, in the order
// kivo_init starts them and kivo_uninit stops them. Kept apart from the core
// so that the core depends on no module.
#ifndef KIVO_MODULE_TABLE_H_
#define KIVO_MODULE_TABLE_H_

namespace kivo::internal {

struct Module {
  const char *name;
  bool (*init)();
  void (*uninit)();
};

inline constexpr int kModuleCount = 35;

// Start-up order; index k is the number reported when init k fails.
extern const Module kModules[kModuleCount];
// Shut-down order, by index into kModules.
extern const int kShutdown[kModuleCount];

}  // namespace kivo::internal

#endif  // KIVO_MODULE_TABLE_H_
