// The other process of the file layer's tests: holds one file open through
// the default environment and obeys commands read line by line from standard
// input, answering each with one line, the errno of the call (0 for success):
//
//   open MODE        opens the file named on the command line (MODE decimal)
//   lock OFFSET      tries to lock one byte (OFFSET decimal)
//   unlock OFFSET    releases one byte
//   close            closes the file
//
// It ends at the end of its input.
#include <cerrno>
#include <iostream>
#include <memory>
#include <string>

#include "FileEnv.h"

namespace {

int Run(qx::FileEnv& env, const std::string& path, std::unique_ptr<qx::FileHandle>& file,
        const std::string& command, int64_t argument) {
  if (command == "open") return env.Open(path, static_cast<uint16_t>(argument), &file).error;
  if (command == "close") {
    file.reset();
    return 0;
  }
  if (!file) return EBADF;
  if (command == "lock") return file->TryLock(argument, 1).error;
  if (command == "unlock") return file->Unlock(argument, 1).error;
  return EINVAL;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: fileenv_probe FILE\n";
    return 2;
  }
  std::unique_ptr<qx::FileHandle> file;
  std::string command;
  int64_t argument = 0;
  while (std::cin >> command) {
    if (command != "close") std::cin >> argument;
    std::cout << Run(*qx::FileEnv::Default(), argv[1], file, command, argument) << std::endl;
  }
  return 0;
}
