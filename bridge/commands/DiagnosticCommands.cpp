/*
 * Answers diagnostics requests by matching the method name against a chain of literals and
 * forwarding to two process-wide singletons, the diagnostic manager and the profiler. Parameters
 * arrive as loosely typed JSON, so small readers turn them into text, integers or objects, with a
 * fallback, before they are forwarded. The two case-upload requests share the manager's upload
 * folder, and preparing one also needs a project path that passes the public project check. A
 * profile spans several requests, begin, phases and context, then end, with its state held by the
 * profiler and not here.
 */
#include "bridge/commands/DiagnosticCommands.h"

#include "diagnostics/CaseUpload.h"
#include "diagnostics/DiagnosticManager.h"
#include "errors/BridgeErrors.h"
#include "monitoring/PerformanceProfiler.h"
#include "platform/AppFolders.h"
#include "platform/CanonicalPath.h"

#include <cmath>

namespace tarnvelle::commands
{
namespace
{
// The framework's isObject() is also true for arrays.
bool isJsonObject(const juce::var& value)
{
    // Null for arrays as well as for plain values, so a non-null pointer proves a real key-value
    // object.
    return value.getDynamicObject() != nullptr;
}

// Numbers and booleans are converted to text, so 42 reads as "42". The fallback replaces only
// missing values, objects and arrays; an empty string that was sent stays empty.
juce::String textParam(const juce::var& params, const char* key, const juce::String& fallback = {})
{
    const auto value = params.getProperty(key, {});
    if (value.isVoid() || value.isUndefined() || value.isObject())
        return fallback;
    return value.toString();
}

// Accepts the forms in which a number may arrive from JSON: integers as they are, finite doubles
// with the fraction dropped (3.9 gives 3), and text of digits and minus signs with blanks trimmed
// (" 42 " gives 42). Text such as "1.5" or "12kb", a boolean, an infinite number or a missing key
// gives the fallback.
juce::int64 integerParam(const juce::var& params, const char* key, juce::int64 fallback)
{
    const auto value = params.getProperty(key, {});
    if (value.isInt() || value.isInt64())
        return (juce::int64) value;
    if (value.isDouble())
    {
        const auto number = (double) value;
        return std::isfinite(number) ? (juce::int64) number : fallback;
    }
    if (value.isString() && value.toString().trim().containsOnly("-0123456789") && value.toString().trim().isNotEmpty())
        return value.toString().trim().getLargeIntValue();
    return fallback;
}

juce::var prepareCaseUpload(const juce::var& params)
{
    const auto caseId = textParam(params, "caseId");
    const auto sessionId = textParam(params, "sessionId");
    // Both ids must pass before any path or folder is touched, since caseId becomes part of the
    // name "case-<caseId>" handed on below.
    if (! caseupload::isSafeId(caseId) || ! caseupload::isSafeId(sessionId))
        return makeEngineError("INVALID_ARGUMENT", "caseId and sessionId are required");

    const auto projectPath = textParam(params, "projectPath");
    // The order matters: a juce::File is built from the text only after it is known to be
    // absolute, as the class expects a full path.
    if (! juce::File::isAbsolutePath(projectPath) || projectPath.containsChar(0)
        || ! DiagnosticCommands::isCaseProjectFile(juce::File(projectPath)))
        return makeEngineError("INVALID_ARGUMENT", "projectPath must be a project file");

    auto& diagnostics = DiagnosticManager::instance();
    const auto breadcrumbs = diagnostics.breadcrumbsForUpload();
    const auto maxBytes = integerParam(params, "maxBytes", 0);
    const auto outDir = diagnostics.getCaseUploadFolder();
    // A default-constructed File means there is no upload folder. That is answered as a
    // case-upload error result, not as an invalid argument, because the request itself was fine.
    if (outDir == juce::File())
        return caseupload::errorResult("out_dir_unavailable");
    return caseupload::prepare(juce::File(projectPath), outDir, "case-" + caseId, maxBytes, breadcrumbs);
}

// Returns what the discard call reports, or 0 when there is no upload folder. A missing "paths",
// or one that is not an array, acts like an empty list, and entries that are not strings are
// skipped without refusing the rest.
juce::var discardCaseUpload(const juce::var& params)
{
    juce::StringArray paths;
    if (auto* list = params.getProperty("paths", {}).getArray())
        for (auto& entry : *list)
            if (entry.isString())
                paths.add(entry.toString());
    const auto outDir = DiagnosticManager::instance().getCaseUploadFolder();
    return outDir == juce::File() ? 0 : caseupload::discard(outDir, paths);
}
} // namespace

bool DiagnosticCommands::isCaseProjectFile(const juce::File& file)
{
    const auto name = file.getFileName();
    // The ending and the full name are compared without regard to case: "Song.TVS" and
    // "Session.json" pass, "my-session.json" does not.
    if (! (name.toLowerCase().endsWith(".tvs") || name.equalsIgnoreCase("session.json")))
        return false;
    const auto path = file.getFullPathName();
    // Refused before the containment checks, so that those compare paths without dot components.
    if (tarnvelle::canonicalpath::hasDotComponent(path))
        return false;
    // The configuration folder holds credentials: never an upload source,
    // also not through a link.
    const auto config = tarnvelle::appfolders::configurationFolder().getFullPathName();
    // First comparison, on the paths as written; the one below repeats it on the resolved paths,
    // to catch a link that leads into the folder.
    if (tarnvelle::canonicalpath::isSameOrInside(path, config))
        return false;
    const auto resolved = tarnvelle::canonicalpath::resolve(path);
    const auto resolvedConfig = tarnvelle::canonicalpath::resolve(config);
    // A project path that cannot be resolved is refused, because its real location is unknown.
    if (! resolved.has_value())
        return false;
    // If the configuration folder itself cannot be resolved, its unresolved path is used, so the
    // check still takes place.
    return ! tarnvelle::canonicalpath::isSameOrInside(*resolved, resolvedConfig.value_or(config));
}

// An empty optional means the method is unknown here, which differs from a known method whose
// answer is a void value. Methods that only record something answer true once the call is made.
std::optional<juce::var> DiagnosticCommands::dispatch(const juce::String& method, const juce::var& params)
{
    auto& diagnostics = DiagnosticManager::instance();
    if (method == "diagnostics.getQueuedReports")
        return diagnostics.getQueuedReports();
    if (method == "diagnostics.prepareCaseUpload")
        return prepareCaseUpload(params);
    if (method == "diagnostics.discardCaseUpload")
        return discardCaseUpload(params);
    if (method == "diagnostics.getQueuedReport")
        return diagnostics.getQueuedReport(textParam(params, "reportId"));
    if (method == "diagnostics.acknowledgeQueuedReport")
        return diagnostics.acknowledgeQueuedReport(textParam(params, "reportId"));
    // The manager is given an object in every case: anything else the page sends is replaced by an
    // empty one. The time is taken here, not from the page.
    if (method == "diagnostics.reportUploadFailed")
        return diagnostics.reportUploadFailed(isJsonObject(params) ? params : juce::var(new juce::DynamicObject()),
                                              juce::Time::currentTimeMillis());
    if (method == "diagnostics.enqueueReport")
    {
        diagnostics.enqueueReport(textParam(params, "incidentType", "frontend_diagnostic"), params.getProperty("details", {}), {});
        return true;
    }
    if (method == "diagnostics.breadcrumb")
    {
        diagnostics.recordBreadcrumb(textParam(params, "action"), params.getProperty("details", {}));
        return true;
    }
    auto& profiler = PerformanceProfiler::instance();
    if (method == "diagnostics.profileBegin")
    {
        // The profile's context must be an object: an array here would be
        // taken for one and later written into as one.
        const auto context = params.getProperty("context", {});
        profiler.begin(textParam(params, "profileType"), isJsonObject(context) ? context : juce::var(new juce::DynamicObject()));
        return true;
    }
    if (method == "diagnostics.profilePhase")
    {
        const auto phase = textParam(params, "phase");
        // Only the exact text "begin" opens a phase. Any other state, a missing one included, ends
        // it, and "details" is read only in that case.
        if (textParam(params, "state") == "begin")
            profiler.phaseBegin(phase, "");
        else
            profiler.phaseEnd(phase, params.getProperty("details", {}));
        return true;
    }
    if (method == "diagnostics.profileContext")
    {
        // An empty key cannot name a property.
        if (const auto key = textParam(params, "key"); key.isNotEmpty())
            profiler.addContext(key, params.getProperty("value", {}));
        return true;
    }
    if (method == "diagnostics.profileEnd")
    {
        // A request without an outcome ends the profile as "completed", so a page that ends one
        // after a failure has to name the outcome itself.
        profiler.end(textParam(params, "outcome", "completed"), textParam(params, "detail"));
        return true;
    }
    return std::nullopt;
}
} // namespace tarnvelle::commands
