# Reads and resets the spreadsheet of a running LibreOffice Calc through its UNO API, for the
# application tests. Started as `calc_uno.py <pipe name>` with Debian's python3 (python3-uno);
# takes one JSON command per line on standard input and answers each with one JSON line:
#   {"op": "reset"}  empties the first sheet, makes every cell a text cell (so a code such as
#                    0104 or 5% keeps its characters) and puts the cell cursor on A1
#   {"op": "read"}   {"cells": [[...], ...], "cursor": [column, row]}: the used area's
#                    strings from A1, and where the cell cursor is
# The first line it writes is {"ready": true} once the document answers, or {"error": ...}.
import json
import sys
import time

import uno
from com.sun.star.lang import Locale

CLEAR_ALL = 1023  # com.sun.star.sheet.CellFlags: every kind of content and attribute


DISPATCH = None


def connect(pipe, seconds):
    global DISPATCH
    local = uno.getComponentContext()
    resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
    deadline = time.monotonic() + seconds
    while True:
        try:
            ctx = resolver.resolve(f"uno:pipe,name={pipe};urp;StarOffice.ComponentContext")
            desktop = ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)
            DISPATCH = ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.DispatchHelper", ctx)
            for doc in desktop.getComponents():
                if doc.supportsService("com.sun.star.sheet.SpreadsheetDocument"):
                    return doc
        except Exception:
            pass
        if time.monotonic() > deadline:
            raise TimeoutError(f"no spreadsheet on pipe {pipe} after {seconds} s")
        time.sleep(0.2)


def text_format(doc):
    formats = doc.getNumberFormats()
    locale = Locale()
    key = formats.queryKey("@", locale, False)
    return key if key >= 0 else formats.addNew("@", locale)


def reset(doc):
    sheet = doc.getSheets().getByIndex(0)
    whole = sheet.getCellRangeByName("A1:Z200")
    whole.clearContents(CLEAR_ALL)
    whole.setPropertyValue("NumberFormat", text_format(doc))
    # The cell cursor to A1 as Ctrl+Home puts it: a cell selected through the API would be a
    # marked range, inside which Enter stays instead of moving down.
    frame = doc.getCurrentController().getFrame()
    DISPATCH.executeDispatch(frame, ".uno:GoToStart", "", 0, ())
    return {"ok": True}


def read(doc):
    sheet = doc.getSheets().getByIndex(0)
    cursor = sheet.createCursor()
    cursor.gotoEndOfUsedArea(False)
    end = cursor.getRangeAddress()
    cells = []
    for row in range(end.EndRow + 1):
        cells.append([sheet.getCellByPosition(col, row).getString() for col in range(end.EndColumn + 1)])
    at = doc.getCurrentController().getSelection()
    where = None
    if hasattr(at, "getCellAddress"):
        a = at.getCellAddress()
        where = [a.Column, a.Row]
    elif hasattr(at, "getRangeAddress"):
        a = at.getRangeAddress()
        where = [a.StartColumn, a.StartRow]
    return {"cells": cells, "cursor": where}


def main():
    try:
        doc = connect(sys.argv[1], float(sys.argv[2]) if len(sys.argv) > 2 else 120)
    except Exception as e:
        print(json.dumps({"error": str(e)}), flush=True)
        return 1
    print(json.dumps({"ready": True}), flush=True)
    for line in sys.stdin:
        try:
            op = json.loads(line)["op"]
            answer = reset(doc) if op == "reset" else read(doc) if op == "read" else {"error": f"unknown op {op}"}
        except Exception as e:
            answer = {"error": str(e)}
        print(json.dumps(answer, ensure_ascii=False), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
