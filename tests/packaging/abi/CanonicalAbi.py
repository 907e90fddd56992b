#!/usr/bin/env python3
"""Writes the ABI that abidw read from a library in one canonical form, so that the recorded
baseline changes only where the exported ABI does.

    CanonicalAbi.py <abidw output> <canonical output> [<source tree>]

abidw writes one abi-instr per translation unit and each type in the first unit that uses it, in
the order it met them, together with every type of the library's own implementation that one of
those units declares. So a new source file, or a change of what a file includes, moves types
between units and rewrites thousands of lines of an unchanged ABI. Here:
- every unit is merged into one, and the declarations of every scope (the unit, each namespace)
  are sorted by kind, name and id, namespaces of the same name merged;
- the standard library's classes are kept by name and size, without their insides;
- only what the exported symbols reach is kept: the declarations whose mangled name is an exported
  symbol (and the classes that declare them), the classes whose type information is exported (the
  interfaces), and, transitively, every type they refer to; types of the implementation that
  nothing exported refers to are dropped;
- paths under the source tree are made relative to it;
- each declaration is one line (a function with its parameters, a data member, a type), so that
  a change shows as the lines of the declarations it changes.
Nothing inside a class, function or enum is reordered: the order of bases, members, parameters
and enumerators is part of the ABI. Both the baseline and the library checked against it are
written this way, so abidiff compares like with like.
"""

import sys
import xml.etree.ElementTree as ET

# The declarations a scope holds, sorted; everything else keeps its order.
SCOPES = {"abi-instr", "namespace-decl"}

# What holds declarations, one to a line; everything else (a function with its parameters, a data
# member, a base, a typedef, a pointer or reference type, an enumerator, a symbol) is one line.
CONTAINERS = {"abi-corpus", "abi-instr", "namespace-decl", "class-decl", "union-decl", "enum-decl",
              "elf-function-symbols", "elf-variable-symbols", "elf-needed"}

# The standard library's namespaces: its types are kept by name and size alone.
STANDARD_LIBRARY = {"std", "__gnu_cxx", "__cxxabiv1"}


def element_key(element):
    return (element.get("name", ""), element.tag, element.get("id", ""), ET.tostring(element, encoding="unicode"))


def opaque_standard_types(scope, inside=False):
    """Empties every class and union of the standard library's namespaces: their bases, members and
    member types are that library's ABI, fixed by the one configuration the baseline is recorded
    for, and left in they would pull the standard library's insides into every change."""
    for child in scope:
        if child.tag == "namespace-decl":
            opaque_standard_types(child, inside or child.get("name") in STANDARD_LIBRARY)
        elif inside and child.tag in ("class-decl", "union-decl"):
            child[:] = []


def exported_symbols(corpus):
    names = set()
    for table in ("elf-function-symbols", "elf-variable-symbols"):
        for symbols in corpus.iter(table):
            for symbol in symbols.iter("elf-symbol"):
                names.add(symbol.get("name"))
    return names


def demangled_type_name(mangled):
    """The qualified name of the class a type-information symbol (_ZTI...) names, for names made
    of plain identifiers only (N <length><name>... E, or one <length><name>); else None."""
    if not mangled.startswith("_ZTI"):
        return None
    rest = mangled[4:]
    nested = rest.startswith("N")
    if nested:
        rest = rest[1:]
    parts = []
    while rest and rest[0].isdigit():
        digits = 0
        while rest[digits].isdigit():
            digits += 1
        length = int(rest[:digits])
        parts.append(rest[digits:digits + length])
        rest = rest[digits + length:]
        if not nested:
            break
    if not parts or rest not in (("E",) if nested else ("",)):
        return None
    return "::".join(parts)


def classes_by_name(scope, prefix, found):
    """Maps the qualified name of every class and union declared in a namespace to its ids."""
    for child in scope:
        name = child.get("name", "")
        if child.tag == "namespace-decl":
            classes_by_name(child, prefix + name + "::", found)
        elif child.tag in ("class-decl", "union-decl") and child.get("id") is not None:
            found.setdefault(prefix + name, set()).add(child.get("id"))


def index_ids(element, ids, parents, parent=None):
    """Maps every id to its element (the richest one, should a type appear in several units) and
    every element to its parent."""
    if parent is not None:
        parents[element] = parent
    identifier = element.get("id")
    if identifier is not None:
        known = ids.get(identifier)
        if known is None or richness(element) > richness(known):
            ids[identifier] = element
    for child in element:
        index_ids(child, ids, parents, element)


def richness(element):
    size = sum(1 for _ in element.iter())
    return (element.get("is-declaration-only") != "yes", size, ET.tostring(element, encoding="unicode"))


def reached_ids(instrs, ids, parents, symbols):
    """The ids that the exported declarations reach, following every type-id inside a reached
    element. The classes whose type information is exported count as exported declarations."""
    pending = []
    named = {}
    for instr in instrs:
        classes_by_name(instr, "", named)
    for symbol in symbols:
        pending.extend(named.get(demangled_type_name(symbol) or "", ()))
    for instr in instrs:
        for element in instr.iter():
            if element.get("mangled-name") in symbols or element.get("elf-symbol-id") is not None:
                # The declaration and the types that enclose it.
                node = element
                while node is not None and node.tag not in SCOPES:
                    if node.get("id") is not None:
                        pending.append(node.get("id"))
                    node = parents.get(node)
                for inner in element.iter():
                    for attribute in ("type-id", "id"):
                        if inner.get(attribute) is not None:
                            pending.append(inner.get(attribute))
    reached = set()
    while pending:
        identifier = pending.pop()
        if identifier in reached or identifier not in ids:
            continue
        reached.add(identifier)
        element = ids[identifier]
        for inner in element.iter():
            target = inner.get("type-id")
            if target is not None and target not in reached:
                pending.append(target)
        # A member type needs the class that holds it.
        node = parents.get(element)
        while node is not None and node.tag not in SCOPES:
            if node.get("id") is not None and node.get("id") not in reached:
                pending.append(node.get("id"))
            node = parents.get(node)
    return reached


def keeps(element, reached, symbols):
    """Whether a declaration of a scope stays: a reached type, an exported function or variable,
    or a namespace that still holds something."""
    if element.tag == "namespace-decl":
        return len(element) > 0
    identifier = element.get("id")
    if identifier is not None:
        return identifier in reached
    return element.get("mangled-name") in symbols or element.get("elf-symbol-id") is not None


def merge_scope(target, children, ids, reached, symbols):
    """Fills `target` with the declarations of `children` (of several units or namespaces of one
    name): namespaces merged by name, each type once, all sorted."""
    namespaces = {}
    declarations = {}
    for child in children:
        if child.tag == "namespace-decl":
            namespaces.setdefault(child.get("name", ""), []).append(child)
            continue
        identifier = child.get("id")
        if identifier is not None:
            if ids.get(identifier) is not child:
                continue  # a poorer copy of a type another unit has too
            key = ("id", identifier)
        else:
            key = ("decl", child.get("mangled-name") or ET.tostring(child, encoding="unicode"))
        if key not in declarations:
            declarations[key] = child
    kept = []
    for name, copies in namespaces.items():
        merged = ET.Element("namespace-decl", {"name": name})
        merge_scope(merged, [inner for copy in copies for inner in copy], ids, reached, symbols)
        if len(merged) > 0:
            kept.append(merged)
    kept.extend(child for child in declarations.values() if keeps(child, reached, symbols))
    for child in sorted(kept, key=element_key):
        target.append(child)


def layout(element, level=0):
    """One declaration to a line, containers indented by two spaces a level."""
    if element.tag not in CONTAINERS or len(element) == 0:
        for inner in element.iter():
            inner.text = None if inner.text is None or not inner.text.strip() else inner.text
            if inner is not element:
                inner.tail = None
        return
    element.text = "\n" + "  " * (level + 1)
    for child in element:
        layout(child, level + 1)
        child.tail = "\n" + "  " * (level + 1)
    element[-1].tail = "\n" + "  " * level


def relative_paths(element, source):
    prefix = source.rstrip("/") + "/"
    for inner in element.iter():
        for attribute in ("path", "filepath"):
            value = inner.get(attribute)
            if value is not None and value.startswith(prefix):
                inner.set(attribute, value[len(prefix):])


def main(arguments):
    if len(arguments) not in (2, 3):
        sys.exit(__doc__)
    tree = ET.parse(arguments[0])
    corpus = tree.getroot()
    if corpus.tag != "abi-corpus":
        sys.exit(f"{arguments[0]}: not an abidw corpus (root <{corpus.tag}>)")
    if len(arguments) == 3:
        relative_paths(corpus, arguments[2])

    symbols = exported_symbols(corpus)
    instrs = [child for child in corpus if child.tag == "abi-instr"]
    for instr in instrs:
        opaque_standard_types(instr)
    ids, parents = {}, {}
    for instr in instrs:
        index_ids(instr, ids, parents)
    reached = reached_ids(instrs, ids, parents, symbols)

    canonical = ET.Element(corpus.tag, corpus.attrib)
    for child in corpus:
        if child.tag == "abi-instr":
            continue
        if child.tag in ("elf-function-symbols", "elf-variable-symbols", "elf-needed"):
            child[:] = sorted(child, key=element_key)
        canonical.append(child)
    if instrs:
        attributes = {"address-size": instrs[0].get("address-size", "64"), "path": "(every translation unit)"}
        languages = sorted({instr.get("language") for instr in instrs if instr.get("language")})
        if languages:
            attributes["language"] = languages[0]
        merged = ET.SubElement(canonical, "abi-instr", attributes)
        merge_scope(merged, [child for instr in instrs for child in instr], ids, reached, symbols)

    layout(canonical)
    output = ET.tostring(canonical, encoding="unicode")
    with open(arguments[1], "w", encoding="utf-8") as out:
        out.write(output + "\n")


if __name__ == "__main__":
    main(sys.argv[1:])
