"""Shapes of recorded bridge replies and pushes, as tests/page/contractCheck.mjs reads them.

A shape keeps a value's JSON types, an object's keys (those missing from some
samples listed as optional), the element shape of arrays, and for keys that
are plainly enumerations the values seen. Objects keyed by ids (a plug-in's
parameters, anything keyed by numbers) keep one shape for all their values.
"""
import json
import re

# Keys whose texts are an enumeration wherever they appear in a reply or push.
ENUM_KEYS = {"type", "timeBase", "automationMode", "status", "state", "kind", "failureKind", "mode",
             "mergeReleaseMode", "result", "valueKind", "activity"}
# Objects keyed by ids or names rather than by a fixed set of keys.
MAP_KEYS = {"parameters", "parameterValues", "values", "legacyStateRefs", "peakFiles"}
# Keys whose value is whatever the page or the user gave (a report's details).
ANY_KEYS = {"details", "lastActionDetails", "realTimeProperties", "inputRouting"}
# Lists of objects kept exactly as the page sent them (automation lanes).
ANY_OBJECT_LISTS = {"automationLanes"}
# Values the engine names that the session cannot show: the states of an
# update check (left out of the session) and the ends of an audition.
KNOWN_VALUES = {"status": ["available", "checking", "downloading", "error", "idle", "ready", "cancelled", "interrupted", "completed"],
                "failureKind": ["internal", "missing", "plugin"],
                "automationMode": ["off", "read", "touch", "latch", "touch_latch", "write"]}
# Keys the engine writes only in states the session does not reach, by a key
# that marks the kind of object: the transport state while a take waits for
# its first note, an insert that stands in for a plug-in that cannot load, a
# hydration step that restores a plug-in and waits for the page to paint, and
# the tempo of a region whose audio has a beat (the session's tone has none).
KNOWN_OPTIONAL = {"isPlaying": {"isWaitingForNote": {"type": "boolean"}},
                  "pluginType": {"unavailable": {"type": "object", "keys": {"reason": {"type": "string"}, "detail": {"type": "string"}}, "optional": ["detail"]}},
                  "phase": {"paintToken": {"type": "number"}, "namesPlugin": {"type": "boolean"}},
                  "keySignature": {"bpm": {"type": "number"}}}
# Keys the session only ever saw null, and the type they have when the engine
# knows them (a failed insert's plug-in name, the loads it tried; the masking
# scores of two tracks whose spectra overlap).
KNOWN_TYPES = {"pluginName": "string", "requestedPluginId": "string", "attempts": "array",
               "overlapScore": "number", "quieterCoveredPct": "number"}
# Pushes the engine sends in states the driver's session cannot reach, written
# as the engine's code writes them; they join the recorded samples. The scan
# at start-up reports progress without "cancellable" (the application starts
# it, not the page); a creation outrun by a session change is cancelled; a
# calibration succeeds only on a device that hears its own output.
KNOWN_SAMPLES = {
    "pluginScanProgress": [("inline", {"pluginName": "Boot Plug", "current": 1, "total": 9})],
    "insertCreationFailed": [("inline", {"insertId": "insert-1", "status": "cancelled", "pluginType": "REVERB",
                                         "message": "Insert creation was cancelled because the session changed.", "cancelled": True})],
    "latencyCalibrationResult": [("inline", {"calibrationRunId": "run-1", "calibratedAtMs": 1, "success": True, "measuredLatencyMs": 10.0,
                                             "deviceLatencyMs": 10.0, "residualMs": 0.0, "sampleRate": 48000.0, "bufferSize": 256,
                                             "inputLatencySamples": 240, "outputLatencySamples": 240, "detectedOffsetSamples": 480,
                                             "driverLatencySamples": 480, "residualSamples": 0})],
}
# Keys whose object is of a kind shown elsewhere on its own (a region).
NESTED_KINDS = ("region", "previousRegion")
# Pushes whose data is what a page sent (a request's parameters, a key).
PASS_THROUGH = {"insertAutomationRequest", "pluginWindowKey"}
# Keys of a reply or push whose value is what a page sent, relayed as it came:
# the main page's state for the Automation window, a window page's action,
# request or key, a tool window's parameters.
PASS_THROUGH_KEYS = {"automationWindowPage.getState": ["state"], "automationWindowEvent": ["action", "key"],
                     "midiEditorWindowEvent": ["request", "key"], "midiToolWindow.getState": ["params"]}
# Methods whose answer in a form is an object a page sent: the MIDI editor's
# context, which the main page gave the engine, as a snapshot reference.
PASS_THROUGH_FORMS = {"midiEditorWindow.getContext": "snapshot"}
ID_KEY = re.compile(r"^(-?\d+|[0-9a-f]{8}-[0-9a-f-]{27}|[0-9a-f]{16,})$")

JSON_TYPES = ("null", "boolean", "number", "string", "array", "object")


def json_type(value):
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, (int, float)):
        return "number"
    if isinstance(value, str):
        return "string"
    if isinstance(value, list):
        return "array"
    return "object"


def is_map(key, value):
    if key in MAP_KEYS:
        return True
    return bool(value) and all(ID_KEY.match(k) for k in value)


def shape_of(value, key=None):
    if key in ANY_KEYS:
        return {"type": list(JSON_TYPES)}
    if key in ANY_OBJECT_LISTS and isinstance(value, list):
        return {"type": "array", "items": {"type": "object"}}
    t = json_type(value)
    shape = {"type": t}
    if t == "string" and key in ENUM_KEYS:
        shape["values"] = [value]
    elif t == "array":
        items = None
        for element in value:
            items = merge(items, shape_of(element))
        if items is not None:
            shape["items"] = items
    elif t == "object":
        if is_map(key, value):
            inner = None
            for v in value.values():
                inner = merge(inner, shape_of(v))
            shape["map"] = inner if inner is not None else {"type": list(JSON_TYPES)}
        else:
            shape["keys"] = {k: shape_of(v, k) for k, v in value.items()}
    return shape


def _types(shape):
    t = shape["type"]
    return t if isinstance(t, list) else [t]


def merge(a, b):
    """One shape that fits every value either fits."""
    if a is None:
        return b
    if b is None:
        return a
    types = [t for t in JSON_TYPES if t in _types(a) or t in _types(b)]
    out = {"type": types[0] if len(types) == 1 else types}
    # Enumerations: the values of both; a side whose strings are no enumeration frees them.
    if "string" in types:
        sa = "string" in _types(a)
        sb = "string" in _types(b)
        if (not sa or "values" in a) and (not sb or "values" in b) and ("values" in a or "values" in b):
            out["values"] = sorted(set(a.get("values", [])) | set(b.get("values", [])))
    if "array" in types:
        items = merge(a.get("items"), b.get("items"))
        if items is not None:
            out["items"] = items
    if "object" in types:
        sides = [x for x in (a, b) if "object" in _types(x)]
        if any("keys" not in x and "map" not in x for x in sides):
            pass  # an object of any keys on one side: any keys on both
        elif any("map" in x for x in sides):
            inner = None
            for side in sides:
                inner = merge(inner, side.get("map"))
                for v in side.get("keys", {}).values():
                    inner = merge(inner, v)
            out["map"] = inner
        elif len(sides) == 1:
            out["keys"] = dict(sides[0]["keys"])
            if sides[0].get("optional"):
                out["optional"] = list(sides[0]["optional"])
        else:
            ka, kb = a["keys"], b["keys"]
            out["keys"] = {k: merge(ka.get(k), kb.get(k)) for k in list(ka) + [k for k in kb if k not in ka]}
            optional = sorted(set(a.get("optional", [])) | set(b.get("optional", [])) | (set(ka) ^ set(kb)))
            if optional:
                out["optional"] = optional
    return out


def is_refusal(value):
    if isinstance(value, str):
        return value.startswith("error: ")
    if isinstance(value, dict):
        return "error" in value and value["error"] not in (None, "") or any(value.get(k) is False for k in ("success", "ok", "started"))
    return False


def variants(samples):
    """A method's or event's samples [(form, value)] as a list of {form, shape}: one
    for its results and one for its refusals in each form it took."""
    groups = {}
    for form, value in samples:
        key = (form, is_refusal(value))
        groups[key] = merge(groups.get(key), shape_of(value))
    return [{"form": form, **({"refusal": True} if refusal else {}), "shape": groups[(form, refusal)]}
            for form, refusal in sorted(groups)]


def pool_enumerations(shapes):
    """Gives every enumeration key, wherever it appears, the values it took
    anywhere in the recording: which of them a reply shows depends on timing
    (a status read while a download runs), the set they come from does not."""
    pooled = {}

    def walk(shape, key, visit):
        if not isinstance(shape, dict):
            return
        if "values" in shape:
            visit(shape, key)
        for k, inner in shape.get("keys", {}).items():
            walk(inner, k, visit)
        for inner in (shape.get("items"), shape.get("map")):
            walk(inner, None, visit)

    def collect(shape, key):
        pooled.setdefault(key, set(KNOWN_VALUES.get(key, []))).update(shape["values"])

    def apply(shape, key):
        shape["values"] = sorted(pooled[key])

    for shape in shapes:
        walk(shape, None, collect)
    for shape in shapes:
        walk(shape, None, apply)

    def typed(shape):
        keys = shape.get("keys", {})
        for marker, extra in KNOWN_OPTIONAL.items():
            if marker in keys:
                for k, v in extra.items():
                    if k not in keys:
                        keys[k] = v
                    # Shapes of one kind share their keys: each marks the key optional.
                    if keys[k] is v:
                        shape["optional"] = sorted(set(shape.get("optional", [])) | {k})
        for k, inner in list(keys.items()):
            if k in KNOWN_TYPES and inner.get("type") == "null":
                inner["type"] = ["null", KNOWN_TYPES[k]]
            typed(inner)
        for inner in (shape.get("items"), shape.get("map")):
            if isinstance(inner, dict):
                typed(inner)

    for shape in shapes:
        typed(shape)


def pool_shared_shapes(variants_list):
    """Objects with (nearly) the same keys are one kind of object wherever they
    appear (the transport state answered by every transport method and pushed;
    a track's JSON in each track reply and in the list): each gets the variety
    all of them showed, as one reply cannot show every state."""
    members = []

    def targets(shape):
        # The value itself, the elements of a list, and the regions a
        # processing job answers with (the region before and after).
        yield shape
        if isinstance(shape.get("items"), dict):
            yield shape["items"]
        for key in NESTED_KINDS:
            inner = shape.get("keys", {}).get(key)
            if isinstance(inner, dict) and inner.get("type") == "object":
                yield inner

    for v in variants_list:
        if v.get("refusal"):
            continue
        for shape in targets(v["shape"]):
            if isinstance(shape.get("keys"), dict) and len(shape["keys"]) >= 4:
                members.append(shape)
    # Kinds: key sets that share at least 60 % of their keys.
    parent = list(range(len(members)))

    def root(i):
        while parent[i] != i:
            parent[i] = parent[parent[i]]
            i = parent[i]
        return i

    keysets = [frozenset(m["keys"]) for m in members]
    for i in range(len(members)):
        for j in range(i):
            a, b = keysets[i], keysets[j]
            if len(a & b) >= 0.6 * len(a | b):
                parent[root(i)] = root(j)
    kinds = {}
    for i, m in enumerate(members):
        kinds.setdefault(root(i), []).append(m)
    for group in kinds.values():
        if len(group) < 2:
            continue
        merged = None
        for m in group:
            merged = merge(merged, {key: m[key] for key in ("type", "keys", "optional") if key in m})
        for m in group:
            m["keys"] = merged["keys"]
            if "optional" in merged:
                m["optional"] = merged["optional"]


def canonical(value):
    """The value with its object keys in a stable order, for comparing and writing."""
    if isinstance(value, dict):
        return {k: canonical(value[k]) for k in sorted(value)}
    if isinstance(value, list):
        return [canonical(v) for v in value]
    return value


def dumps(value):
    return json.dumps(canonical(value), indent=1, ensure_ascii=False) + "\n"
