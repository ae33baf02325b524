// SPDX-License-Identifier: Apache-2.0
// plovex-idl: interface files to C++ (a header and a source per file) or to their JSON
// description. Every output is made in memory first; a file with an error writes nothing.
//
//   plovex-idl [--out DIR] FILE...          DIR/NAME.h and DIR/NAME.cc for each FILE
//   plovex-idl --json FILE                  the description of FILE on standard output
//   plovex-idl --json --out DIR FILE...     DIR/INTERFACE.json for each interface of each FILE
//   plovex-idl --tables --out DIR FILE...   DIR/INTERFACE.table, the capture dissector's tables
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "idl/cpp_generator.h"
#include "idl/dissector_table.h"
#include "idl/json_writer.h"
#include "idl/program.h"

namespace {

using namespace plovex::idl;

constexpr char USAGE[] =
    "usage: plovex-idl [--out DIR] FILE...\n"
    "       plovex-idl --json FILE\n"
    "       plovex-idl --json --out DIR FILE...\n"
    "       plovex-idl --tables --out DIR FILE...\n"
    "Writes NAME.h and NAME.cc into DIR (default: the current folder) for each interface file\n"
    "NAME.idl; with --json, prints the description of FILE's interfaces and records, or writes\n"
    "DIR/INTERFACE.json for each interface; with --tables, writes DIR/INTERFACE.table for each\n"
    "interface, the table the capture dissector decodes it by. An error is printed as\n"
    "FILE:LINE:COLUMN: message, and nothing is written.\n";

struct Output {
  std::string path;
  std::string content;
};

// Writes through a temporary file and a rename, so that a reader (a compiler started by a
// parallel build) never sees half a file. The file is written even when its content is the
// same, so that a build tool that compares times sees it made.
bool writeOutput(const Output& output, std::string& why) {
  std::string temporary = output.path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << output.content;
    out.flush();
    if (!out) {
      why = std::strerror(errno);
      std::remove(temporary.c_str());
      return false;
    }
  }
  if (std::rename(temporary.c_str(), output.path.c_str()) != 0) {
    why = std::strerror(errno);
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool json = false;
  bool tables = false;
  std::string out;
  bool outGiven = false;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--json") {
      json = true;
    } else if (arg == "--tables") {
      tables = true;
    } else if (arg == "--out" && i + 1 < argc) {
      out = argv[++i];
      outGiven = true;
    } else if (arg.rfind("--out=", 0) == 0) {
      out = arg.substr(6);
      outGiven = true;
    } else if (arg == "-h" || arg == "--help") {
      std::cout << USAGE;
      return 0;
    } else if (arg == "--") {
      for (++i; i < argc; ++i) files.emplace_back(argv[i]);
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::cerr << "plovex-idl: unknown option " << arg << "\n" << USAGE;
      return 2;
    } else {
      files.push_back(arg);
    }
  }
  if (files.empty() || (json && !outGiven && files.size() != 1) || (outGiven && out.empty()) ||
      (json && tables) || (tables && !outGiven)) {
    std::cerr << USAGE;
    return 2;
  }

  std::vector<Output> outputs;
  for (const std::string& file : files) {
    Program program;
    Error error;
    if (!loadProgram(file, readFileFromDisk, program, error)) {
      std::cerr << error.text() << "\n";
      return 1;
    }
    if (json && !outGiven) {
      std::cout << describeFile(program);
      return 0;
    }
    std::filesystem::path folder = outGiven ? std::filesystem::path(out) : ".";
    if (tables) {
      for (const Interface& interface : program.files.front().interfaces) {
        outputs.push_back(
            {(folder / (interface.name + ".table")).string(), dissectorTable(program, interface)});
      }
    } else if (json) {
      for (const Interface& interface : program.files.front().interfaces) {
        outputs.push_back({(folder / (interface.name + ".json")).string(),
                           describeInterface(program, interface)});
      }
    } else {
      GeneratedCode code = generateCpp(program);
      outputs.push_back({(folder / code.headerName).string(), std::move(code.header)});
      outputs.push_back({(folder / code.sourceName).string(), std::move(code.source)});
    }
  }
  for (const Output& output : outputs) {
    std::string why;
    if (!writeOutput(output, why)) {
      std::cerr << "plovex-idl: cannot write " << output.path << ": " << why << "\n";
      return 1;
    }
  }
  return 0;
}
