// A program with a small unit table, for the start-up and shut-down tests:
// "ok" starts every unit; "fail" has the second unit raise at start-up.
#include <cstring>

#include "Console.h"
#include "platform/classes/Exceptions.h"
#include "Units.h"

namespace {

bool failSecond = false;

void InitFirst() { qx::WriteStdOut("init first\n"); }
void FiniFirst() { qx::WriteStdOut("fini first\n"); }
void InitSecond() {
  if (failSecond) throw qx::Exception("start-up failed");
  qx::WriteStdOut("init second\n");
}
void FiniSecond() { qx::WriteStdOut("fini second\n"); }
void InitThird() { qx::WriteStdOut("init third\n"); }

const qx::UnitEntry kUnits[] = {
    {"first", &InitFirst, &FiniFirst},
    {"second", &InitSecond, &FiniSecond},
    {"third", &InitThird, nullptr},
};

}  // namespace

int main(int argc, char** argv) {
  failSecond = argc > 1 && std::strcmp(argv[1], "fail") == 0;
  qx::UnitRunner& units = qx::StartUnitsOrHalt(kUnits);
  qx::WriteStdOut("main\n");
  units.Finalize();
  return 0;
}
