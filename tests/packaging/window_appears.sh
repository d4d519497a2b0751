#!/bin/sh
# Run by xvfb-run: starts the launcher ($1, output to $2) on the new display and reports "window-shown" once a
# window of the launcher's class is mapped. Polls for up to a minute; a launcher that ends stops the wait.
"$1" >"$2" 2>&1 &
pid=$!
found=0
i=0
while [ $i -lt 600 ]; do
  if xdotool search --onlyvisible --class '^Emberfield$' >/dev/null 2>&1; then found=1; break; fi
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
  i=$((i + 1))
done
kill "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
if [ "$found" = 1 ]; then echo window-shown; else echo "no window; launcher output:"; cat "$2"; fi
