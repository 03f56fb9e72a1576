-- Holds the camera 20 m south of the level's centre, 15 m up, looking at the centre.
camera.set(vec3(0, -20, 15), vec3(0, 0, 0))
