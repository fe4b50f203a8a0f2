// A library that is no report data source: it lacks the export.
extern "C" int VtTestReportNothing() { return 0; }
