UA sheet
UaCl
0
0
SPlant/Pair
;

