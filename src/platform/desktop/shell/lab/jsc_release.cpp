// Runs a script in a virtual machine of the web view's script engine of its
// own and lets it go, as the window's script values are let go: the engine
// ends the machine and releases the shared pointers it holds. The program
// first makes a shared pointer of its own, so that, as in the desktop
// program, the standard library's release path is compiled here too; the
// engine's library carries the same functions. Under the sanitizers a copy
// taken from the program would check the engine's objects, which carry no
// type information, and abort. Exits 0 when the engine ran its own copies.
#include <jsc/jsc.h>

#include <cstring>
#include <memory>

int main() {
  auto own = std::make_shared<int>(6);
  JSCContext* context = jsc_context_new();
  JSCValue* value = jsc_context_evaluate(context, "[1, 2, 3].map((x) => x * 2).join(',')", -1);
  char* text = jsc_value_to_string(value);
  const bool right = text != nullptr && std::strcmp(text, "2,4,6") == 0;
  g_free(text);
  g_object_unref(value);
  g_object_unref(context);
  return right && *own == 6 ? 0 : 1;
}
