-- wrk script: spreads GET requests over the tile paths listed in the file named by TILES_LIST.
-- With TILES_CHECK=1 it also counts the answers whose status is not 200 and prints
-- "non-200: N of M" at the end (reading every answer costs wrk time: only for the check run).
local paths = {}
local list = os.getenv("TILES_LIST")
for line in io.lines(list) do paths[#paths + 1] = line end
local counter = 0
request = function()
  counter = counter + 1
  return wrk.format("GET", paths[(counter * 7919) % #paths + 1])
end

if os.getenv("TILES_CHECK") == "1" then
  local threads = {}
  setup = function(thread) table.insert(threads, thread) end
  bad, seen = 0, 0  -- globals: done() reads them from each thread
  response = function(status, headers, body)
    seen = seen + 1
    if status ~= 200 then bad = bad + 1 end
  end
  done = function(summary, latency, requests)
    local b, s = 0, 0
    for _, t in ipairs(threads) do
      b = b + t:get("bad"); s = s + t:get("seen")
    end
    io.write(string.format("non-200: %d of %d\n", b, s))
  end
end
