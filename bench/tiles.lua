-- wrk script: spreads GET requests over the tile paths listed in the file named by TILES_LIST.
local paths = {}
local list = os.getenv("TILES_LIST")
for line in io.lines(list) do paths[#paths + 1] = line end
local counter = 0
request = function()
  counter = counter + 1
  return wrk.format("GET", paths[(counter * 7919) % #paths + 1])
end
