// The native module "console" and the global `console`: log, error and warn
// format their arguments as util.format does and hand the text to a printer.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "corelib/core/error.h"
#include "nodeshim/require/require.h"
#include "nodeshim/vm/vm.h"

namespace tarvo::console {

class Printer {
 public:
  virtual ~Printer() = default;
  virtual void Error(std::string_view text) = 0;
  virtual void Log(std::string_view text) = 0;
  virtual void Warn(std::string_view text) = 0;
};

// One function that serves as all three printers.
class PrinterFunc final : public Printer {
 public:
  explicit PrinterFunc(std::function<void(std::string_view)> fn) : fn_(std::move(fn)) {}
  void Error(std::string_view text) override { fn_(text); }
  void Log(std::string_view text) override { fn_(text); }
  void Warn(std::string_view text) override { fn_(text); }

 private:
  std::function<void(std::string_view)> fn_;
};

// Writes each text as one line of the process's standard log: standard error,
// prefixed with the local date and time ("2006/01/02 15:04:05 ").
std::shared_ptr<Printer> DefaultPrinter();

// The loader of the native module "console" over the default printer.
Status Require(vm::Runtime& runtime, const vm::Object& module);

// A loader of a "console" module over the printer: its exports get log,
// error and warn, in this order.
require::ModuleLoader RequireWithPrinter(std::shared_ptr<Printer> printer);

// Sets the global `console` to the exports of the module "console".
// Thread-only.
Status Enable(vm::Runtime& runtime);

}  // namespace tarvo::console
