// vorn_core.constants: event type names, suffixes and levels.
#include "toolkit/tk.hpp"

TK_MODULE("vorn_core.constants") {
  m.doc("Names shared by the core library's events.");

  tk::EnumBuilder level(m, "EventLevel");
  level.doc("Severity of an event.");
  level.member("DEBUG", "DEBUG");
  level.member("INFO", "INFO");
  level.member("WARNING", "WARNING");
  level.member("ERROR", "ERROR");
  m.add("EventLevel", level.build());

  tk::EnumBuilder type(m, "EventType");
  type.doc("Type names of events. A member joined with a string gives a plain string.");
  type.member("RESPONSE", "response");
  type.member("THINKING", "thinking");
  type.member("CODE", "code");
  type.member("ACTIVITY", "activity");
  type.member("STATUS", "status");
  type.member("DATA", "data");
  m.add("EventType", type.build());

  tk::EnumBuilder suffix(m, "EventTypeSuffix");
  suffix.doc("Suffixes appended directly to an event type name for block start and end events.");
  suffix.member("START", "_start");
  suffix.member("END", "_end");
  m.add("EventTypeSuffix", suffix.build());
}
