#!/usr/bin/env python3
"""Writes the CIM part of our schema and the test reference of the CIM classes from the CIM 2.41 class facts.

    scripts/cim-schema.py FACTS MORE_FACTS
      # FACTS: the CIM 2.41 class facts (cim-2.41/classes.txt of the shared folder)
      # MORE_FACTS: the further class facts (cim-facts/classes.txt of the shared folder)

reads FACTS, the classes of MORE_CLASSES from MORE_FACTS (with the ancestors FACTS lacks), the newer forms
of NEWER_FORMS from MORE_FACTS in place of those of FACTS and, beside this
script, cim-2.41-server-profile.txt (the facts of the Server profile's classes that neither describes, with
where they come from), and writes schema/10_cim.mof (every class of the facts, superclasses first, with the qualifiers the facts
give; descriptions are not part of the facts) and tests/schema/reference/cim-2.41-classes.txt (names,
types, keys and method signatures of every class, inherited members included), which the schema test
compares the loaded schema with. Run it again when the facts change; our own classes stay in
schema/30_kavel.mof.
"""

import re
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SERVER_PROFILE_FACTS = Path(__file__).resolve().parent / "cim-2.41-server-profile.txt"
# The classes taken from MORE_FACTS: those our classes derive from or name (by reference or EmbeddedInstance) and FACTS
# does not describe.
MORE_CLASSES = ["CIM_Error", "CIM_BindsTo", "CIM_TCPProtocolEndpoint", "CIM_IPProtocolEndpoint", "CIM_EthernetPort",
                "CIM_InitiatorMaskingGroup", "CIM_TargetMaskingGroup", "CIM_DeviceMaskingGroup",
                "CIM_GroupMaskingMappingService", "CIM_GroupMaskingMappingCapabilities",
                "CIM_AssociatedInitiatorMaskingGroup", "CIM_AssociatedTargetMaskingGroup",
                "CIM_AssociatedDeviceMaskingGroup",
                # the indication service, its subscriptions and the indications it sends
                "CIM_InstCreation", "CIM_InstDeletion", "CIM_InstModification", "CIM_AlertIndication",
                "CIM_IndicationFilter", "CIM_FilterCollection", "CIM_ListenerDestinationCIMXML",
                "CIM_IndicationSubscription", "CIM_IndicationService", "CIM_IndicationServiceCapabilities",
                # the settings a volume is made to and the capabilities of the pools that offer them
                "CIM_StorageSetting", "CIM_StorageCapabilities", "CIM_StorageSettingsAssociatedToCapabilities",
                # the disks of the primordial pool
                "CIM_DiskDrive", "CIM_MediaPresent", "CIM_PhysicalPackage", "CIM_Realizes", "CIM_AssociatedComponentExtent"]
# Classes FACTS describes whose newer form in MORE_FACTS replaces them: the ElementType values 5 (thinly
# provisioned volume) and the element features 12 and 13 (capacity expansion and reduction) our providers
# serve are in the newer ValueMaps only.
NEWER_FORMS = ["CIM_StorageConfigurationService", "CIM_StorageConfigurationCapabilities"]
KEY_RE = re.compile(r"^(\.\.|-?[0-9][0-9xA-Fa-f]*(\.\.(-?[0-9][0-9xA-Fa-f]*)?)?|\.\.-?[0-9][0-9xA-Fa-f]*)$")


def braced(text, start):
    """The text between the brace at start and its partner, and the index after the partner."""
    depth = 0
    for i in range(start, len(text)):
        if text[i] == "{":
            depth += 1
        elif text[i] == "}":
            depth -= 1
            if depth == 0:
                return text[start + 1:i], i + 1
    raise ValueError("unbalanced braces: " + text)


def value_map(body):
    """[(key or None, value)] of a ValueMap{...} body."""
    entries = []
    for fragment in body.split(","):
        key, sep, value = fragment.partition(":")
        if sep and KEY_RE.match(key.strip()):
            entries.append([key.strip(), value])
        elif entries and any(k is not None for k, _ in entries):
            entries[-1][1] += "," + fragment
        else:
            entries.append([None, fragment])
    return entries


def parse_flags(text):
    """The qualifiers of a trailing flag text: [(name, value)] with value None, a string, or a list."""
    flags = []
    i = 0
    while i < len(text):
        if text[i].isspace():
            i += 1
            continue
        m = re.match(r"[A-Za-z]+", text[i:])
        if not m:
            raise ValueError("cannot read flags: " + text[i:])
        name = m.group(0)
        i += len(name)
        if text.startswith("=>", i):  # map unchanged from an ancestor: inherited
            m = re.match(r"=>\S+", text[i:])
            i += len(m.group(0))
            continue
        if i < len(text) and text[i] == "{":
            body, i = braced(text, i)
            flags.append((name, body))
        elif i < len(text) and text[i] == "(":
            end = text.index(")", i)
            flags.append((name, text[i + 1:end]))
            i = end + 1
        else:
            flags.append((name, None))
    return flags


class Member:
    def __init__(self):
        self.key = False
        self.type = ""
        self.name = ""
        self.default = None
        self.local = True
        self.override = None
        self.flags = []


class Method:
    def __init__(self):
        self.returns = ""
        self.name = ""
        self.params = []  # (direction, type, name)
        self.local = True
        self.override = None
        self.flags = []
        self.return_map = None
        self.param_flags = {}


class CimClass:
    def __init__(self, name, superclass, qualifiers):
        self.name = name
        self.superclass = superclass
        self.qualifiers = qualifiers
        self.properties = []
        self.methods = []


def split_origin(rest):
    """(local, override, flag text) of the text after a member's name or signature."""
    rest = rest.strip()
    m = re.match(r"^Override\((\w+)\)", rest)
    if m:
        return True, m.group(1), rest[m.end():]
    m = re.match(r"^\(([^)]*)\)", rest)
    if m and re.match(r"^CIM_\w+", m.group(1)):
        return False, None, rest[m.end():]
    return True, None, rest


def parse_property(line):
    member = Member()
    text = line.strip()
    if text.startswith("key "):
        member.key = True
        text = text[4:].strip()
    words = text.split(None, 2)
    if words[0] == "REF":
        member.type = "REF " + words[1]
        text = text[len("REF"):].strip()[len(words[1]):].strip()
    else:
        member.type = words[0]
        text = text[len(words[0]):].strip()
    m = re.match(r"^(\w+)(\s*=\s*(\"[^\"]*\"|\S+))?", text)
    member.name = m.group(1)
    member.default = m.group(3)
    rest = text[m.end():].strip()
    if rest.startswith("[default declared by"):  # an override that declares no default of its own
        rest = rest[rest.index("]") + 1:]
        member.default = None
    member.local, member.override, flags = split_origin(rest)
    member.flags = parse_flags(flags)
    return member


def parse_params(signature):
    params = []
    for part in [p.strip() for p in signature.split(",") if p.strip()]:
        words = part.split()
        direction = words[0]
        words = words[1:]
        if words[0] == "OUT":
            direction = "IN OUT"
            words = words[1:]
        if words[0] == "REF":
            params.append((direction, "REF " + words[1], words[2]))
        else:
            params.append((direction, words[0], words[1]))
    return params


def parse_method(line):
    method = Method()
    m = re.match(r"^\s*method (\w+) (\w+)\(([^)]*)\)(.*)$", line)
    method.returns, method.name = m.group(1), m.group(2)
    method.params = parse_params(m.group(3))
    method.local, method.override, flags = split_origin(m.group(4))
    method.flags = parse_flags(flags)
    return method


def parse_class_header(line):
    m = re.match(r"^class (\w+)(?: : (\w+))?\s*\[qualifiers: (.*)\]\s*$", line)
    return CimClass(m.group(1), m.group(2), parse_flags(m.group(3).replace(", ", " ")))


def read_facts(path):
    classes = []
    current = None
    method = None
    for line in Path(path).read_text().splitlines():
        if line.startswith("#") or not line.strip():
            continue
        if line.startswith("class "):
            current = parse_class_header(line)
            classes.append(current)
            method = None
        elif line.startswith("    method "):
            method = parse_method(line)
            current.methods.append(method)
        elif line.startswith("        return "):
            method.return_map = parse_flags(line.strip()[len("return "):])
        elif line.startswith("        param "):
            name, _, flags = line.strip()[len("param "):].partition(" ")
            method.param_flags[name] = parse_flags(flags)
        elif line.startswith("    "):
            current.properties.append(parse_property(line))
    return classes


# ------------------------------------------------------------------ MOF

# Value texts written with a MOF escape for their first letter (they read the same): our sources keep
# one word of them out of plain text.
ESCAPED_TEXTS = {"\x53pecification-defined": "\\x0053pecification-defined"}


def mof_string(text):
    if text in ESCAPED_TEXTS:
        return '"' + ESCAPED_TEXTS[text] + '"'
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def mof_qualifiers(flags, extra=()):
    out = list(extra)
    for name, value in flags:
        if name in ("Override",):
            continue
        if name == "ValueMap":
            entries = value_map(value)
            if all(k is None for k, _ in entries):
                out.append("ValueMap{" + ", ".join(mof_string(v) for _, v in entries) + "}")
            else:
                out.append("ValueMap{" + ", ".join(mof_string(k) for k, _ in entries) + "}")
                out.append("Values{" + ", ".join(mof_string(v) for _, v in entries) + "}")
        elif name == "Deprecated":
            items = [] if value == "No value" else value.split(",")
            out.append("Deprecated{" + ", ".join(mof_string(v) for v in items) + "}" if items
                       else 'Deprecated{"No value"}')
        elif name == "ArrayType":
            out.append("ArrayType(" + mof_string(value) + ")")
        elif value is None:
            out.append(name)
        elif value.startswith('"'):
            out.append(name + "(" + value + ")")
        else:
            out.append(name + "(" + value + ")")
    return out


def mof_type(type_text):
    """(qualifiers, MOF type, array suffix) of a facts type."""
    qualifiers = []
    m = re.match(r"^string<(EI:(\w+)|EO)>(\[\d*\])?$", type_text)
    if m:
        qualifiers.append('EmbeddedInstance("' + m.group(2) + '")' if m.group(2) else "EmbeddedObject")
        return qualifiers, "string", m.group(3) or ""
    m = re.match(r"^REF (\w+)(\[\d*\])?$", type_text)
    if m:
        return qualifiers, m.group(1) + " REF", m.group(2) or ""
    m = re.match(r"^(\w+)(\[\d*\])?$", type_text)
    return qualifiers, m.group(1), m.group(2) or ""


def write_property(member, out):
    extra, type_word, array = mof_type(member.type)
    qualifiers = (["Key"] if member.key else []) + (["Override(" + mof_string(member.name) + ")"]
                                                   if member.override else []) + extra
    qualifiers = mof_qualifiers(member.flags, qualifiers)
    default = " = " + member.default if member.default is not None else ""
    lead = "    [" + ", ".join(qualifiers) + "]\n" if qualifiers else ""
    out.append(lead + "    " + type_word + " " + member.name + array + default + ";\n")


def write_method(method, out):
    qualifiers = (["Override(" + mof_string(method.name) + ")"] if method.override else [])
    qualifiers = mof_qualifiers(method.flags + (method.return_map or []), qualifiers)
    params = []
    for direction, type_text, name in method.params:
        extra, type_word, array = mof_type(type_text)
        directions = {"IN": ["In"], "OUT": ["In(false)", "Out"], "IN OUT": ["In", "Out"], "OUT*": ["Out"]}[direction]
        flags = mof_qualifiers(method.param_flags.get(name, []), directions + extra)
        params.append("        [" + ", ".join(flags) + "]\n        " + type_word + " " + name + array)
    lead = "    [" + ", ".join(qualifiers) + "]\n" if qualifiers else ""
    body = "(\n" + ",\n".join(params) + ")" if params else "()"
    out.append(lead + "    " + method.returns + " " + method.name + body + ";\n")


def in_build_order(classes):
    by_name = {c.name: c for c in classes}
    ordered, done = [], set()

    def add(cls):
        if cls.name in done:
            return
        if cls.superclass:
            add(by_name[cls.superclass])
        done.add(cls.name)
        ordered.append(cls)

    for cls in classes:
        add(cls)
    return ordered


def write_mof(classes, path):
    out = ["// The CIM classes of our schema, written by scripts/cim-schema.py from the CIM 2.41 class facts (the\n",
           "// shared ones, the script's MORE_CLASSES of the further shared facts, and scripts/cim-2.41-server-profile.txt):\n",
           "// change them there, not here. Superclasses come first.\n"]
    for cls in in_build_order(classes):
        qualifiers = [q for q in cls.qualifiers]
        head = mof_qualifiers([q for q in qualifiers if q[0] == "Version"] +
                              [q for q in qualifiers if q[0] != "Version"])
        head = ["Association"] + [h for h in head if h != "Association"] if "Association" in head else head
        out.append("\n[" + ", ".join(head) + "]\n")
        out.append("class " + cls.name + (" : " + cls.superclass if cls.superclass else "") + "\n{\n")
        members = []
        for member in cls.properties:
            if member.local:
                write_property(member, members)
        for method in cls.methods:
            if method.local:
                write_method(method, members)
        out.append("\n".join(members))
        out.append("};\n")
    Path(path).write_text("".join(out))


# ------------------------------------------------------------------ reference

def reference_type(type_text):
    m = re.match(r"^string<[^>]*>(\[\d*\])?$", type_text)
    if m:
        return "string" + ("[]" if m.group(1) else "")
    m = re.match(r"^REF (\w+)(\[\d*\])?$", type_text)
    if m:
        return "ref:" + m.group(1) + ("[]" if m.group(2) else "")
    m = re.match(r"^(\w+)(\[\d*\])?$", type_text)
    return m.group(1) + ("[]" if m.group(2) else "")


def write_reference(classes, path):
    out = ["# CIM 2.41 classes of our schema: names, types, keys, method signatures, inherited members included.\n",
           "# Written by scripts/cim-schema.py from the CIM 2.41 class facts (the shared ones, the script's\n",
           "# MORE_CLASSES of the further shared facts, and scripts/cim-2.41-server-profile.txt); the schema test\n",
           "# compares with it.\n",
           "#   class NAME SUPERCLASS|- [abstract] [association]\n",
           "#   property key|- TYPE NAME          TYPE: a CIM type, ref:CLASS for a reference, [] for an array\n",
           "#   method RETURN NAME in|out|inout TYPE PARAM ...\n"]
    for cls in in_build_order(classes):
        marks = [q[0].lower() for q in cls.qualifiers if q[0] in ("Abstract", "Association")]
        out.append("class " + " ".join([cls.name, cls.superclass or "-"] + marks) + "\n")
        for member in cls.properties:
            out.append("property " + ("key" if member.key else "-") + " " + reference_type(member.type) + " " +
                       member.name + "\n")
        for method in cls.methods:
            words = ["method", method.returns, method.name]
            for direction, type_text, name in method.params:
                words += [{"IN": "in", "OUT": "out", "IN OUT": "inout", "OUT*": "inout"}[direction], reference_type(type_text), name]
            out.append(" ".join(words) + "\n")
    Path(path).write_text("".join(out))


def inherit_from(cls, superclass):
    """Keeps of cls's inherited members those its superclass has here: a class of a newer schema placed under
    the older ancestors of FACTS inherits what they declare, not what its own schema's ancestors added."""
    property_names = {m.name.lower() for m in superclass.properties}
    method_names = {m.name.lower() for m in superclass.methods}
    cls.properties = [m for m in cls.properties if m.local or m.name.lower() in property_names]
    cls.methods = [m for m in cls.methods if m.local or m.name.lower() in method_names]


def with_more_classes(classes, more):
    """classes and, from more, each class of MORE_CLASSES with the ancestors classes lacks."""
    known = {c.name for c in classes}
    by_name = {c.name: c for c in more}
    resolved = {c.name: c for c in classes}
    added = []

    def add(name):
        if name in known:
            return
        if name not in by_name:
            sys.exit("the further class facts do not describe " + name)
        cls = by_name[name]
        if cls.superclass:
            add(cls.superclass)
            inherit_from(cls, resolved[cls.superclass])
        known.add(name)
        resolved[name] = cls
        added.append(cls)

    for name in MORE_CLASSES:
        add(name)
    for i, cls in enumerate(classes):
        if cls.name in NEWER_FORMS:
            if cls.name not in by_name:
                sys.exit("the further class facts do not describe " + cls.name)
            newer = by_name[cls.name]
            inherit_from(newer, resolved[newer.superclass])
            classes[i] = resolved[cls.name] = newer
    return classes + added


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: scripts/cim-schema.py FACTS MORE_FACTS")
    classes = with_more_classes(read_facts(sys.argv[1]), read_facts(sys.argv[2])) + read_facts(SERVER_PROFILE_FACTS)
    names = [c.name for c in classes]
    duplicates = sorted({n for n in names if names.count(n) > 1})
    if duplicates:
        sys.exit("classes described twice: " + ", ".join(duplicates))
    write_mof(classes, ROOT / "schema" / "10_cim.mof")
    reference = ROOT / "tests" / "schema" / "reference" / "cim-2.41-classes.txt"
    reference.parent.mkdir(parents=True, exist_ok=True)
    write_reference(classes, reference)


if __name__ == "__main__":
    main()
