// Checks of smmsim's JSON document: against the schema in docs/ (with python3-jsonschema, an
// implementation of the schema standard independent of ours), and against the text report of
// the same run, which must say the same facts in the same order.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace jsoncheck {

// The repository's root, from this file's place in it (tests/sim/).
inline std::string SourceRoot() {
  std::string Path = __FILE__;
  for (int Level = 0; Level < 3; ++Level) {
    Path = Path.substr(0, Path.find_last_of('/'));
  }
  return Path;
}

inline std::string SchemaPath() { return SourceRoot() + "/docs/smmsim-report.schema.json"; }

// Validates each document against the schema; returns what the validator said of those that
// fail (empty when all pass).
inline std::string SchemaErrors(const std::vector<std::string>& Documents) {
  if (Documents.empty()) {
    return "";
  }
  std::string Command =
      "P=python3; $P -c 'import jsonschema' 2>/dev/null || P=/usr/bin/python3; $P -c '"
      "import json, sys, jsonschema\n"
      "schema = json.load(open(sys.argv[1]))\n"
      "jsonschema.Draft202012Validator.check_schema(schema)\n"
      "check = jsonschema.Draft202012Validator(schema)\n"
      "for path in sys.argv[2:]:\n"
      "    for error in check.iter_errors(json.load(open(path))):\n"
      "        print(path, list(error.absolute_path), error.message[:300])\n"
      "' " +
      SchemaPath();
  for (const std::string& Document : Documents) {
    Command += " " + Document;
  }
  Command += " 2>&1";
  FILE* Pipe = popen(Command.c_str(), "r");
  std::string Output;
  char Chunk[4096];
  for (size_t Count; Pipe != nullptr && (Count = std::fread(Chunk, 1, sizeof(Chunk), Pipe)) != 0;) {
    Output.append(Chunk, Count);
  }
  const int Status = Pipe != nullptr ? pclose(Pipe) : -1;
  if (Output.empty() && !(WIFEXITED(Status) && WEXITSTATUS(Status) == 0)) {
    Output = "the validator did not run (python3-jsonschema, scripts/setup installs it)";
  }
  return Output;
}

inline std::optional<nlohmann::json> ReadDocument(const std::string& Path) {
  std::ifstream File(Path);
  if (!File) {
    return std::nullopt;
  }
  nlohmann::json Document = nlohmann::json::parse(File, nullptr, false);
  if (Document.is_discarded()) {
    return nlohmann::json("not JSON");
  }
  return Document;
}

// A line the text report must hold: equal to Text, or starting with it when Prefix.
struct TextLine {
  std::string Text;
  bool Prefix = false;
};

inline void AddFindings(const nlohmann::json& Call, const std::string& Indent,
                        std::vector<TextLine>& Lines) {
  for (const nlohmann::json& Found : Call.value("violations", nlohmann::json::array())) {
    Lines.push_back({Indent + "violation: " + Found["text"].get<std::string>()});
  }
}

// A handler's run or a notify's: its line, then what it did.
inline void AddRun(const nlohmann::json& Run, std::vector<TextLine>& Lines) {
  const bool Notify = Run.contains("notify");
  Lines.push_back({"  " + std::string(Notify ? "notify " : "handler ") +
                   Run[Notify ? "notify" : "handler"].get<std::string>() + " (" +
                   (Notify ? "protocol handle " : "handle ") +
                   std::to_string(Run[Notify ? "protocolHandle" : "handle"].get<size_t>()) +
                   ") -> " + Run["result"].get<std::string>()});
  if (Run.contains("context")) {
    Lines.push_back({"    context: " + Run["context"].get<std::string>()});
  }
  for (const nlohmann::json& Call : Run.value("calls", nlohmann::json::array())) {
    Lines.push_back({"    call " + Call["text"].get<std::string>()});
  }
  for (const nlohmann::json& Record : Run.value("records", nlohmann::json::array())) {
    Lines.push_back({"    " + Record["text"].get<std::string>()});
  }
  for (const nlohmann::json& Write : Run.value("saveStateWrites", nlohmann::json::array())) {
    Lines.push_back({"    save state " + Write["text"].get<std::string>()});
  }
  for (const nlohmann::json& Access : Run.value("osAccesses", nlohmann::json::array())) {
    Lines.push_back({"    " + Access["text"].get<std::string>()});
  }
  if (Run.contains("message")) {
    Lines.push_back({"    message, ", true});
    // 16 bytes of "XX " a line, after the line's offset.
    const std::string Bytes = Run["message"]["bytes"].get<std::string>();
    for (size_t Start = 0; Start < Bytes.size(); Start += 48) {
      char Offset[24];
      std::snprintf(Offset, sizeof(Offset), "      +0x%zX", Start / 3);
      std::string Line = Offset;
      Line.resize(Line.size() < 14 ? 14 : Line.size() + 1, ' ');
      Lines.push_back({Line + Bytes.substr(Start, 47)});
    }
  }
  if (Run.contains("stackBytes")) {
    Lines.push_back({"    stack: " + std::to_string(Run["stackBytes"].get<size_t>()) + " bytes"});
  }
  AddFindings(Run, "    ", Lines);
}

// The text report's lines as the document tells them, in order (lines the document gives no
// text for are left out, or given by their start).
inline std::vector<TextLine> ExpectedTextLines(const nlohmann::json& Document) {
  std::vector<TextLine> Lines;
  if (Document["engine"].is_string()) {
    Lines.push_back({"engine: " + Document["engine"].get<std::string>()});
  }
  if (Document.contains("processors") && Document["processors"]["count"].get<size_t>() > 1) {
    Lines.push_back(
        {"processors: " + std::to_string(Document["processors"]["count"].get<size_t>()) +
         ", SMIs raised on CPU " + std::to_string(Document["processors"]["smiCpu"].get<size_t>())});
  }
  for (const nlohmann::json& Image : Document["images"]) {
    Lines.push_back({"loaded " + Image["path"].get<std::string>() + ": " +
                     std::to_string(Image["fileSize"].get<size_t>()) + " bytes, SizeOfImage " +
                     Image["sizeOfImage"].get<std::string>() + ", entry point RVA " +
                     Image["entryPointRva"].get<std::string>()});
    for (const nlohmann::json& Section : Image["sections"]) {
      Lines.push_back({"  section " + Section["name"].get<std::string>(), true});
    }
    Lines.push_back(
        {"  relocations applied: " + std::to_string(Image["relocationsApplied"].get<size_t>())});
  }
  // Every image's load comes first, then the entries in the same order.
  for (const nlohmann::json& Image : Document["images"]) {
    if (!Image.contains("entry")) {
      continue;
    }
    const nlohmann::json& Entry = Image["entry"];
    Lines.push_back({"entry point " + Entry["routine"].get<std::string>() +
                     ", called with the image handle and system table:"});
    for (const nlohmann::json& Call : Entry.value("calls", nlohmann::json::array())) {
      Lines.push_back({"  " + Call["text"].get<std::string>()});
    }
    for (const nlohmann::json& Record : Entry.value("records", nlohmann::json::array())) {
      Lines.push_back({"  " + Record["text"].get<std::string>()});
    }
    AddFindings(Entry, "  ", Lines);
    if (Entry.contains("status") && Entry["status"].is_string()) {
      Lines.push_back({"entry returned " + Entry["status"].get<std::string>()});
    } else if (Entry.contains("status") && Document["ended"]["reason"] != "watchdog") {
      Lines.push_back({"entry stopped before it returned", true});
    }
    for (const nlohmann::json& Left : Entry.value("leftRegistered", nlohmann::json::array())) {
      Lines.push_back({"  left registered with the " + Left.get<std::string>()});
    }
    for (const nlohmann::json& Left : Entry.value("leftInstalled", nlohmann::json::array())) {
      Lines.push_back({"  left installed in the SMM database: " + Left.get<std::string>()});
    }
  }
  for (const nlohmann::json& Signal : Document.value("signals", nlohmann::json::array())) {
    if (Signal["notifies"].empty()) {
      continue;  // the text prints a signal that fired no notify not at all
    }
    Lines.push_back({Signal["what"].get<std::string>() + ": " +
                     Signal["protocol"].get<std::string>() + " installed on protocol handle " +
                     std::to_string(Signal["protocolHandle"].get<size_t>())});
    for (const nlohmann::json& Run : Signal["notifies"]) {
      AddRun(Run, Lines);
    }
  }
  const bool Fault = Document["ended"]["reason"] == "fault";
  for (size_t Index = 0; Index < Document["smis"].size(); ++Index) {
    const nlohmann::json& Smi = Document["smis"][Index];
    Lines.push_back({"SMI " + std::to_string(Smi["number"].get<size_t>()) + ": " +
                     Smi["what"].get<std::string>()});
    const bool Interrupted = Fault && Index + 1 == Document["smis"].size();
    if (Smi["handlers"].empty() && !Interrupted) {
      Lines.push_back({"  no handler registered"});
    }
    for (const nlohmann::json& Run : Smi["handlers"]) {
      AddRun(Run, Lines);
    }
    if (Smi.contains("communicate")) {
      Lines.push_back({"  SmiManage -> " + Smi["communicate"]["status"].get<std::string>()});
    }
  }
  if (Document.contains("summary")) {
    Lines.push_back(
        {"scenario done: " + std::to_string(Document["summary"]["smis"].get<size_t>()), true});
    Lines.push_back({Document["isolation"]["verdict"].get<std::string>()});
  }
  return Lines;
}

// The document's exit status is the run's, and every line it tells is in the text report,
// in the same order. Empty when they agree, else what is missing.
inline std::string DisagreementWithText(const nlohmann::json& Document, const std::string& Out,
                                        int ExitStatus) {
  if (!Document.is_object() || !Document.contains("exitStatus") || !Document.contains("ended")) {
    return "no exit status or end in the document";
  }
  if (Document["exitStatus"] != ExitStatus) {
    return "document says exit status " + Document["exitStatus"].dump() + ", the run exited " +
           std::to_string(ExitStatus);
  }
  std::vector<std::string> OutLines;
  for (size_t Start = 0; Start < Out.size();) {
    const size_t End = Out.find('\n', Start);
    OutLines.push_back(Out.substr(Start, End - Start));
    Start = End == std::string::npos ? Out.size() : End + 1;
  }
  size_t At = 0;
  for (const TextLine& Line : ExpectedTextLines(Document)) {
    while (At < OutLines.size() &&
           !(Line.Prefix ? OutLines[At].rfind(Line.Text, 0) == 0 : OutLines[At] == Line.Text)) {
      ++At;
    }
    if (At == OutLines.size()) {
      return "\"" + Line.Text + "\" is not in the text report after the lines before it";
    }
    ++At;
  }
  return "";
}

}  // namespace jsoncheck
