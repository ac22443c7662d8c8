// Module loading and module parameters of the simulated kernel: insmod with a
// parameter string, rmmod refused while a device file is open, parameter
// writes as root through sysfs, and the kernel's standard parameter
// operations.
#include <cstdio>
#include <cstring>
#include <sstream>

#include "kernel/sim/context.h"
#include "kernel/sim/state.h"
#include "kernel/target.h"

// One pointer in the shared machine state, loaded, says which module descriptor is in place.
// insmod sets it last, once the parameters are stored and init has succeeded; rmmod clears it
// before it runs exit. Parameter access by name fetches that descriptor, finds the entry and goes
// through its set or get operation, which works on the variable behind kp->arg. The state lock
// covers only the pointer and the reference check, and is released before any callback of the
// module runs.
ZERKA_TARGET_BEGIN

using sim::detail::state;

namespace {

// Only the first character decides, or the first two for on and off, so "yes" and a "1" followed
// by a newline both parse. A null val means true, while an empty string gives -EINVAL. On an error
// the variable keeps its old value.
int set_bool(const char* val, const kernel_param* kp) {
  bool v;
  if (!val) {
    v = true;
  } else {
    switch (val[0]) {
      case 'y': case 'Y': case '1': v = true; break;
      case 'n': case 'N': case '0': v = false; break;
      case 'o': case 'O':
        if (val[1] == 'n' || val[1] == 'N') { v = true; break; }
        if (val[1] == 'f' || val[1] == 'F') { v = false; break; }
        return -EINVAL;
      default: return -EINVAL;
    }
  }
  *static_cast<bool*>(kp->arg) = v;
  return 0;
}

int get_bool(char* buffer, const kernel_param* kp) {
  return std::sprintf(buffer, "%c\n", *static_cast<bool*>(kp->arg) ? 'Y' : 'N');
}

// Base 0 lets the prefix of the text choose the base, so 0x10 stores 16. The range check has to
// precede the narrowing cast, which would turn 4294967296 into 0.
int set_uint(const char* val, const kernel_param* kp) {
  unsigned long long v;
  int err = kstrtoull(val, 0, &v);
  if (err) return err;
  if (v > 0xffffffffull) return -ERANGE;
  *static_cast<unsigned*>(kp->arg) = static_cast<unsigned>(v);
  return 0;
}

int get_uint(char* buffer, const kernel_param* kp) {
  return std::sprintf(buffer, "%u\n", *static_cast<unsigned*>(kp->arg));
}

// A null descriptor, meaning no module is loaded, finds nothing, so callers need no check of their
// own.
const kernel_param* find_param(const module_desc* d, const std::string& name) {
  if (!d) return nullptr;
  for (size_t i = 0; i < d->n_params; ++i)
    if (name == d->params[i].name) return &d->params[i];
  return nullptr;
}

}  // namespace

const kernel_param_ops param_ops_bool = {set_bool, get_bool};
const kernel_param_ops param_ops_uint = {set_uint, get_uint};
const kernel_param_ops param_ops_ulong = {param_set_ulong, param_get_ulong};

int param_set_ulong(const char* val, const kernel_param* kp) {
  unsigned long long v;
  int err = kstrtoull(val, 0, &v);
  if (err) return err;
  // sysfs writes race with readers that take the value once
  write_once(*static_cast<unsigned long*>(kp->arg), static_cast<unsigned long>(v));
  return 0;
}

int param_get_ulong(char* buffer, const kernel_param* kp) {
  return std::sprintf(buffer, "%lu\n", read_once(*static_cast<unsigned long*>(kp->arg)));
}

namespace sim::detail {
module g_this_module;
}

struct module* this_module() { return &sim::detail::g_this_module; }

namespace sim {

int insmod(const module_desc& desc, const std::string& params) {
  auto& s = state();
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (s.loaded) return -EEXIST;
  }
  // Has to come before the parsing below, which writes into the module's variables.
  if (desc.fresh_image) desc.fresh_image();
  std::istringstream in(params);
  std::string word;
  while (in >> word) {
    auto eq = word.find('=');
    std::string name = word.substr(0, eq);
    const kernel_param* kp = find_param(&desc, name);
    if (!kp) {
      printk(KERN_WARNING "%s: unknown parameter '%s' ignored\n", desc.name, name.c_str());
      continue;
    }
    std::string value = eq == std::string::npos ? std::string() : word.substr(eq + 1);
    // "debug=1" passes "1", "debug=" an empty string and a bare "debug" null, so the operation can
    // tell a missing value from an empty one.
    int err = kp->ops->set(eq == std::string::npos ? nullptr : value.c_str(), kp);
    if (err) {
      printk(KERN_ERR "%s: `%s' invalid for parameter `%s'\n", desc.name, value.c_str(), name.c_str());
      return err;
    }
  }
  // init runs without the lock, which is not recursive, so it may call functions here that take
  // it. Until it returns 0, module_loaded() is still false and write_param answers -ENOENT.
  int err = desc.init ? desc.init() : 0;
  if (err) return err;
  std::lock_guard<std::mutex> g(s.lock);
  s.loaded = &desc;
  return 0;
}

int rmmod() {
  auto& s = state();
  const module_desc* d;
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (!s.loaded) return -ENOENT;
    // A nonzero count leaves the module loaded and its exit uncalled.
    if (detail::g_this_module.refs.load() != 0) return -EBUSY;
    d = s.loaded;
    s.loaded = nullptr;
  }
  if (d->exit) d->exit();
  detail::note_unload();  // its code and data are gone now
  return 0;
}

bool module_loaded() {
  auto& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  return s.loaded != nullptr;
}

int write_param(const std::string& name, const std::string& text) {
  const module_desc* d;
  {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    d = s.loaded;
  }
  const kernel_param* kp = find_param(d, name);
  if (!kp) return -ENOENT;
  // The owner's write bit alone decides; a parameter without it keeps its value.
  if (!(kp->perm & 0200)) return -EPERM;
  // sysfs hands the set operation the text as written, newline included
  return kp->ops->set(text.c_str(), kp);
}

std::string read_param(const std::string& name) {
  const module_desc* d;
  {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    d = s.loaded;
  }
  const kernel_param* kp = find_param(d, name);
  if (!kp || !kp->ops->get) return "";
  char buf[4096];
  int n = kp->ops->get(buf, kp);
  // The length returned by get sets the size of the result; zero or a negative error reads as an
  // empty text.
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string modinfo(const std::string& key) {
  const module_desc* d;
  {
    auto& s = state();
    std::lock_guard<std::mutex> g(s.lock);
    d = s.loaded;
  }
  if (!d) return "";
  for (size_t i = 0; i < d->n_modinfo; ++i)
    if (key == d->modinfo[i].key) return d->modinfo[i].value;
  return "";
}

}  // namespace sim

ZERKA_TARGET_END
