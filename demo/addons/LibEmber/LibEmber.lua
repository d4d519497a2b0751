-- LibEmber: shared helpers of the demo addons.
LibEmber = LibEmber or {}
function LibEmber.greet(name) return "Well met, " .. name end
