#!/usr/bin/python3
# Prints, as one JSON object, the accessibility tree that a program shows on the
# desktop's accessibility bus: what a screen reader reads, as it reads it.
#
#   atspi_tree.py PID
#
# Each node: {"role": role name, "name": accessible name, "description": ...,
# "text": the node's own text (Text interface) or null, "states": [state names],
# "attributes": {name: value}, "children": [...]}. The program is found by its
# process id among the applications the registry knows; the tree is walked
# through the embedded web page too. Exits with status 1 (a message on standard
# error) when no application of that process is registered.
import json
import sys

import pyatspi

# Deeper than any page, shallower than a cycle would run.
MAX_DEPTH = 60


def node(accessible, depth):
    try:
        role = accessible.getRoleName()
        name = accessible.name or ""
        description = accessible.description or ""
    except Exception as error:  # the object went away while being read
        return {"role": "gone", "name": str(error), "children": []}
    try:
        text_interface = accessible.queryText()
        text = text_interface.getText(0, -1)
    except NotImplementedError:
        text = None
    except Exception:
        text = None
    try:
        states = sorted(pyatspi.stateToString(s) for s in accessible.getState().getStates())
    except Exception:
        states = []
    try:
        attributes = dict(
            entry.split(":", 1) for entry in accessible.getAttributes() if ":" in entry
        )
    except Exception:
        attributes = {}
    children = []
    if depth < MAX_DEPTH:
        try:
            count = accessible.childCount
        except Exception:
            count = 0
        for index in range(count):
            try:
                child = accessible.getChildAtIndex(index)
            except Exception:
                child = None
            if child is not None:
                children.append(node(child, depth + 1))
    return {
        "role": role,
        "name": name,
        "description": description,
        "text": text,
        "states": states,
        "attributes": attributes,
        "children": children,
    }


def main():
    if len(sys.argv) != 2:
        print("usage: atspi_tree.py PID", file=sys.stderr)
        return 2
    pid = int(sys.argv[1])
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        application = desktop.getChildAtIndex(index)
        if application is None:
            continue
        try:
            if application.get_process_id() != pid:
                continue
        except Exception:
            continue
        json.dump(node(application, 0), sys.stdout, ensure_ascii=False)
        sys.stdout.write("\n")
        return 0
    print("no application of process %d on the accessibility bus" % pid, file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
